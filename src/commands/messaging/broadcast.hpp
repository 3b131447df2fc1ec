// `mox send '*'`: one message to every online perch.
#pragma once

#include <string_view>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// The target that names every online perch.
inline constexpr std::string_view kEveryone = "*";

// Sends `body` from `from` to every perch that `list` shows online (psyche
// perches left out, as `list` leaves them out), except `from` itself, one
// send() after the other. No targets when nobody else is online.
BroadcastOutcome broadcast(const Home& home, std::string_view from, std::string_view body);

// Whether the message reached every target or its spool, and there was one.
bool reached_everyone(const BroadcastOutcome& outcome);

}  // namespace mox
