// The system clock as the stores record it: whole seconds since the epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace mox {

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock. A clock
// before that moment is fatal: "System clock before UNIX epoch: ...".
std::int64_t now_unix_seconds();
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace mox
