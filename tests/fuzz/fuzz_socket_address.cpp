// Any bytes: an address that parses is written back as text that parses to
// the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/socket_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto address = mox::parse_socket_address(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!address) return 0;
  auto again = mox::parse_socket_address(mox::to_text(*address));
  if (!again || !(*again == *address)) std::abort();
  return 0;
}
