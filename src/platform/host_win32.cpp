/*
 * Fetches a name in two calls, one for its size and one for its text; a failure gives an empty
 * string, which sends host_name() on to the second format.
 */
#include "platform/host.hpp"

#include <windows.h>

#include "platform/text_win32.hpp"

namespace mox::platform {
namespace {

std::string computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);  // asks for the size, NUL included
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(format, name.data(), &size)) return {};
  // On success `size` no longer counts the NUL: a name of 4 characters needs 5 units and is cut
  // back to 4.
  name.resize(size);
  return lossy_from_wide(name);
}

}  // namespace

std::string host_name() {
  auto name = computer_name(ComputerNameDnsHostname);
  return name.empty() ? computer_name(ComputerNameNetBIOS) : name;
}

}  // namespace mox::platform
