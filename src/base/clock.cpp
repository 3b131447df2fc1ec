/*
 * Converts clock readings to whole seconds, throwing through fatal() for negative ones.
 */
#include "base/clock.hpp"

#include <string>

#include "base/fatal.hpp"

namespace mox {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto since_epoch = time.time_since_epoch();
  if (since_epoch < since_epoch.zero()) {
    // Rounded up, so half a second early reads as 1, not 0.
    auto before = std::chrono::ceil<std::chrono::seconds>(-since_epoch).count();
    fatal("System clock before UNIX epoch",
          "the clock reads " + std::to_string(before) + " seconds before 1970-01-01 00:00:00 UTC");
  }
  // Not negative here, so truncation rounds down: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t now_unix_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace mox
