// How long a perch keeps what is done with: messages already shown (in its
// spool), and the record of messages sent (stores/sent.hpp). Pending
// messages are never trimmed.
#pragma once

#include <cstdint>
#include <expected>

#include "stores/perch_paths.hpp"
#include "stores/spool.hpp"

namespace mox {

// A delivered message, and a record of a sent one, is kept for 30 days and
// while it is among the 1,000 newest of its kind; `doctor --fix` removes what
// is past either limit.
inline constexpr std::int64_t kHistorySeconds = 30 * 24 * 60 * 60;
inline constexpr std::int64_t kHistoryCount = 1000;

// Rows past the limits at second `now`.
struct HistoryExcess {
  std::int64_t delivered = 0;  // delivered messages
  std::int64_t sent = 0;       // records of sent messages
  bool any() const { return delivered > 0 || sent > 0; }
};

// What perch `perch` (whose directory must exist) keeps past the limits.
std::expected<HistoryExcess, SpoolError> history_excess(const PerchPaths& perch, std::int64_t now);

// Removes what is past the limits, each file in one write transaction;
// returns what it removed.
std::expected<HistoryExcess, SpoolError> trim_history(const PerchPaths& perch, std::int64_t now);

}  // namespace mox
