// Machines and the addresses of perches on them: "ID@MACHINE".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

// A machine name: 1 to 64 ASCII letters, digits, '-' or '_'. It becomes one
// token of a NATS subject, where '.', '*', '>' and white space would mean
// something else.
bool is_valid_machine_name(std::string_view name);

// `host` made a machine name: every other character becomes '-', and the
// name is cut at 64 characters; "localhost" when nothing is left.
std::string machine_name_from_host(std::string_view host);

// This machine's name: MOX_MACHINE when set (an invalid one is an error,
// never silently changed), else the host name made a machine name.
std::expected<std::string, std::string> this_machine();

// A perch on a named machine.
struct RemoteAddress {
  std::string id;
  std::string machine;
};

// Splits "ID@MACHINE" at its last '@', so that a perch id may itself hold
// '@'. Nothing when either part is not valid: the id must pass
// is_creatable_perch_id(), since the receiving machine makes no other.
std::optional<RemoteAddress> parse_remote_address(std::string_view text);

// "ID@MACHINE".
std::string to_text(const RemoteAddress& address);

}  // namespace mox
