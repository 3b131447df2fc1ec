/*
 * Settles the name this machine goes by and parses and prints addresses that carry such a name. A
 * configured name is checked and refused when invalid, while a host name is rewritten until it
 * fits.
 */
#include "stores/machine.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

constexpr std::size_t kMaxMachineName = 64;

bool is_machine_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_valid_machine_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxMachineName && std::ranges::all_of(name, is_machine_char);
}

std::string machine_name_from_host(std::string_view host) {
  std::string name;
  // Works byte by byte after the cut, so "my.host" becomes "my-host" and a two-byte UTF-8 letter
  // becomes "--". The result therefore passes is_valid_machine_name().
  for (char c : host.substr(0, kMaxMachineName)) name += is_machine_char(c) ? c : '-';
  return name.empty() ? "localhost" : name;
}

std::expected<std::string, std::string> this_machine() {
  if (auto named = platform::get_env("MOX_MACHINE"); named && !named->empty()) {
    if (!is_valid_machine_name(*named)) {
      return std::unexpected("MOX_MACHINE \"" + *named +
                             "\" is not a machine name (1 to 64 letters, digits, '-' or '_')");
    }
    return *named;
  }
  return machine_name_from_host(platform::host_name());
}

std::optional<RemoteAddress> parse_remote_address(std::string_view text) {
  // A machine name cannot hold '@', so the last one is the only possible split: "a@b@host" gives
  // id "a@b" and machine "host", and "a@" fails on its empty machine.
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto id = text.substr(0, at);
  auto machine = text.substr(at + 1);
  if (!is_creatable_perch_id(id) || !is_valid_machine_name(machine)) return std::nullopt;
  return RemoteAddress{std::string(id), std::string(machine)};
}

std::string to_text(const RemoteAddress& address) { return address.id + "@" + address.machine; }

}  // namespace mox
