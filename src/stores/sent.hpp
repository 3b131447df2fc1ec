// The record a perch keeps of the messages it sent: the `sent` table of its
// own spool (kSentSchema), from which `mox sent` and `mox thread` read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/spool.hpp"

namespace mox {

struct SentRecord {
  std::string message_id;
  std::string target;    // the perch id, or ID@MACHINE
  std::string body;
  std::string reply_to;  // the id of the message it answers; empty for none
  std::int64_t created_at = 0;
  std::string status;    // the send's outcome: "sent" or "queued"
  bool id_kept = true;   // false when the receiving end gave it an id of its own
  // What receipts from another machine reported; local targets are asked
  // directly, so these stay empty for them.
  std::optional<std::int64_t> stored_at = {};
  std::optional<std::int64_t> shown_at = {};
  std::string shown_by = {};
};

// Adds `record` to the spool of `sender`, whose directory must exist (a
// sender without a perch keeps no record, and none is made for it).
std::expected<void, SpoolError> record_sent(const PerchPaths& sender, const SentRecord& record);

// The records of `spool`, newest first, at most `limit`.
std::expected<std::vector<SentRecord>, SpoolError> recent_sent(db::Connection& spool, std::size_t limit);

// The record of `message_id`, if there is one.
std::expected<std::optional<SentRecord>, SpoolError> find_sent(db::Connection& spool, std::string_view message_id);

// The first record that answers `message_id`.
std::expected<std::optional<SentRecord>, SpoolError> first_sent_reply(db::Connection& spool,
                                                                     std::string_view message_id);

// What a receipt from the target's machine says: stored at `stored_at`,
// and, when `shown` is given, shown then. Only the record of `message_id`
// sent to `target` (ID@MACHINE, the receipt's own sender) is changed, so a
// machine can speak only of messages sent to it. Times only ever fill in: a
// later receipt does not move an earlier one. A record that is not there
// (trimmed, or never made) is no error.
std::expected<void, SpoolError> note_receipt(const PerchPaths& sender, std::string_view message_id,
                                             std::string_view target, std::int64_t stored_at,
                                             std::optional<Showing> shown);

}  // namespace mox
