// Where `mox send TARGET` goes: the one reading of a target that the command
// line and the MCP server share.
#pragma once

#include <string_view>
#include <variant>

#include "stores/home.hpp"
#include "stores/machine.hpp"

namespace mox {

// kEveryone: every online perch but the sender's (broadcast()); with
// every_machine (kEveryMachine), those of every machine on the roster too
// (broadcast_to()).
struct ToEveryone {
  bool every_machine = false;
};

// A perch of this machine, or no perch at all (send() says which).
struct ToPerch {
  std::string_view id;
};

// Whether `target` may be sent to: kEveryone, kEveryMachine, or an id that
// is_creatable_perch_id() takes. ID@MACHINE passes as a whole, since a machine
// name is such a word too; its id part is checked again before it is
// published (send_remote()).
bool is_addressable_target(std::string_view target);

// ToEveryone for kEveryone and kEveryMachine; a RemoteAddress for ID@MACHINE when
// remote_target() takes it (a relay is configured and no local perch has
// that id); else ToPerch. `target` must outlive a ToPerch.
using SendRoute = std::variant<ToEveryone, RemoteAddress, ToPerch>;
SendRoute route_of(const Home& home, std::string_view target);

}  // namespace mox
