// `mox hook wait`: the idle waiter. The host starts it in the background when
// a turn ends (and when a session starts) and starts a new turn when it exits
// with status 2, showing the model what it wrote on standard error. So an
// agent that sits idle hears of its mail at once, with no daemon of mox's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "stores/home.hpp"

namespace mox {

// How long a waiter waits for mail before it ends quietly; the host's own
// time-out for the hook is set a minute above it by install.
inline constexpr std::chrono::hours kWaiterLimit{24};

// Waits for mail for perch `id`, held by the host process `host_pid`, up to
// `limit`. When some is pending, writes it (as the other hooks frame it,
// capped as they cap it) to `shown` and flushes, marks what was written
// delivered, and returns true: the host is to be woken. Returns false,
// having shown nothing, at the limit, and within about a second once the host
// process has ended, once the perch is left or taken by another process, or
// once a newer waiter took the perch's waiter marker: one waiter per perch.
// A perch not yet held is waited for a few seconds (the session-start hook
// that joins it runs beside the waiter).
std::expected<bool, std::string> wait_for_session_mail(const Home& home, const std::string& id,
                                                       std::uint32_t host_pid, std::chrono::milliseconds limit,
                                                       std::ostream& shown);

}  // namespace mox
