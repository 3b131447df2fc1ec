// `mox send '*'`: one message to every online perch.
#pragma once

#include <cstddef>
#include <string_view>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// The target that names every online perch.
inline constexpr std::string_view kEveryone = "*";

// At most this many targets are sent to at once: a send mostly waits (for a
// spool's write to reach the disk, a listener's answer), so a few threads
// overlap the waits without letting a large broadcast start hundreds.
inline constexpr std::size_t kBroadcastThreads = 16;

// Sends `body` from `from` to every perch that `list` shows online (psyche
// perches left out, as `list` leaves them out), except `from` itself, with a
// send() each on up to kBroadcastThreads threads. The targets are in list's
// order whichever finished first. No targets when nobody else is online.
BroadcastOutcome broadcast(const Home& home, std::string_view from, std::string_view body);

// Whether the message reached every target or its spool, and there was one.
bool reached_everyone(const BroadcastOutcome& outcome);

}  // namespace mox
