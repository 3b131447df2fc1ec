// Interrupts (Ctrl+C, SIGINT, SIGTERM) as a flag that a long-running command
// polls, so it can undo what it registered before it ends.
#pragma once

#include <cstdint>

namespace mox::platform {

// From now on an interrupt sets the flag instead of ending the process: SIGINT
// and SIGTERM elsewhere; Ctrl+C, Ctrl+Break and closing the console on Windows.
void catch_interrupts();

// Whether an interrupt has arrived since catch_interrupts().
bool interrupted();

// Asks process `pid` to stop as an interrupt would (SIGTERM). False when the
// request could not be made; on Windows, where a console event cannot be
// aimed at a single process, always false.
bool request_interrupt(std::uint32_t pid);

}  // namespace mox::platform
