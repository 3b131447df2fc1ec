// The record a perch keeps of the messages it sent, from which `mox sent` and
// `mox thread` read: `sent.db` in its directory, a SQLite database of its own
// beside the spool. It holds no mail, so its writes wait for no disk sync
// (synchronous OFF): keeping it costs a send no sync, and a crash of the
// system may lose the newest records (or, at worst, this file), never a
// message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/spool.hpp"

namespace mox {

// One row per message, under the id it was sent with. `status` is the send's
// outcome ("sent" or "queued"); `id_kept` is 0 when the receiving end was a
// listener that gives a message an id of its own, so the target knows this
// id not. The last three columns hold what receipts from another machine
// reported: when the message was stored there, and when and by which view
// it was shown.
inline constexpr std::string_view kSentSchema =
    "CREATE TABLE IF NOT EXISTS sent (\n"
    "            message_id TEXT PRIMARY KEY,\n"
    "            target TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            reply_to TEXT,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            status TEXT NOT NULL,\n"
    "            id_kept INTEGER NOT NULL DEFAULT 1,\n"
    "            stored_at INTEGER,\n"
    "            shown_at INTEGER,\n"
    "            shown_by TEXT\n"
    "        )";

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

// Opens the record of `perch`, whose directory must exist; with Create, the
// file and its table are made when missing, else a perch that never sent
// has none (nullopt). A perch directory that another user owns is refused.
enum class SentFile { Create, MustExist };
std::expected<std::optional<db::Connection>, SpoolError> open_sent(const PerchPaths& perch, SentFile file);

// Adds `record` to the record of `sender`, whose directory must exist (a
// sender without a perch keeps no record, and none is made for it).
std::expected<void, SpoolError> record_sent(const PerchPaths& sender, const SentRecord& record);

// The records of an open record (open_sent), newest first, at most `limit`.
std::expected<std::vector<SentRecord>, SpoolError> recent_sent(db::Connection& sent, std::size_t limit);

// The record of `message_id`, if there is one.
std::expected<std::optional<SentRecord>, SpoolError> find_sent(db::Connection& sent, std::string_view message_id);

// The first record that answers `message_id`.
std::expected<std::optional<SentRecord>, SpoolError> first_sent_reply(db::Connection& sent,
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
