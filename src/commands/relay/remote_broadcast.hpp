// `mox send '*@*'`: one message to every online perch of every machine.
#pragma once

#include <string_view>

#include "commands/messaging/route.hpp"
#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// The target that names every online perch of every machine.
inline constexpr std::string_view kEveryMachine = "*@*";

// broadcast() here and, with `to.every_machine`, one message through the
// relay to each other machine on the roster, whose relay hands it to every
// perch online there. Each machine is one target line, "*@MACHINE": queued
// once JetStream has stored the message, else its error. A relay that is not
// configured or cannot be reached is one error line, "*@*".
BroadcastOutcome broadcast_to(const Home& home, const ToEveryone& to, std::string_view from, std::string_view body);

}  // namespace mox
