// The message spool of a perch: spool.db in the perch's directory, a SQLite
// database in WAL mode with one table, messages. Every operation opens its own
// connection and closes it before returning.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stores/perch_paths.hpp"
#include "stores/sqlite.hpp"

namespace mox {

// The statement that creates the table. SQLite keeps its text (without
// "IF NOT EXISTS") as the table's schema, so its layout is part of the file.
inline constexpr std::string_view kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The most mail a spool keeps waiting: the messages pending (the rule below)
// number at most kMaxPendingMessages and their bodies take at most
// kMaxPendingBytes bytes. A message past either is refused, so that no sender
// can fill a perch's disk or its reader's inbox without limit; four messages
// of the largest size (kMaxFrameBytes) fit.
inline constexpr std::int64_t kMaxPendingMessages = 10'000;
inline constexpr std::int64_t kMaxPendingBytes = std::int64_t{64} * 1024 * 1024;

// What went wrong: SQLite's extended result code and message, the system's
// error code and message when the perch directory could not be made, or
// (Full, code 0) a message refused because the spool holds all it may.
struct SpoolError {
  enum class Source { Sqlite, Io, Full };
  Source source;
  int code;
  std::string message;
};

// A SQLite failure as a spool's error.
SpoolError sqlite_error(const db::Error& error);

// The error for an id that is not a valid perch id (it could name a path
// outside the perch directory).
SpoolError invalid_perch_id(std::string_view id);

// What opening a spool does when the perch directory is missing. Readers
// that walk moxery pass MustExist: the perch they listed may have been
// stopped and removed since, and must not come back as an empty directory
// with a spool (which would take messages that nobody reads).
enum class PerchDir { Create, MustExist };

// Opens the spool of the perch `perch`, creating its directory (unless
// `perch_dir` says it must exist), the file and the table as needed and
// bringing older tables up to date. A perch directory that another user owns
// is refused (Io, permission denied), whatever its mode would allow.
std::expected<db::Connection, SpoolError> open_spool(const PerchPaths& perch, PerchDir perch_dir = PerchDir::Create);

// The statements below run on a connection that open_spool returned, so
// that a caller can hold a transaction around several of them. A message is
// pending at second `now` when it is undelivered and either never expires
// (ttl_seconds <= 0) or is not yet past created_at + ttl_seconds; every
// reader of the spool counts, shows and takes messages by this one rule.

// How a message's sender was established: Verified when the sending process
// held the sender's perch (it, or an ancestor, is the perch's owner), Claimed
// when the sender was only named. Messages stored before this was recorded,
// and those that came over TCP or from another machine, are Claimed.
enum class Sender { Claimed, Verified };

// A message's own id and the id of the message it answers; either may be
// empty (none). Rows written before ids were kept have neither.
struct MessageIds {
  std::string_view id;
  std::string_view reply_to;
};

// Appends one message that never expires, created at second `now`, without
// touching .has-messages; returns its id. When the messages pending at `now`
// already number kMaxPendingMessages, or the body would take theirs past
// kMaxPendingBytes, nothing is stored and the error is Source::Full, whose
// message names the cap. The caller holds the spool's write lock around it,
// so that senders racing each other cannot take a spool past the cap.
std::expected<std::int64_t, SpoolError> insert_message(db::Connection& spool, std::string_view from,
                                                       std::string_view body, std::int64_t now,
                                                       Sender sender = Sender::Claimed, MessageIds ids = {});

// The messages pending at second `now`, oldest first, read one at a time.
// The sender and the body are read as text whatever their storage class; one
// that is not valid UTF-8 reads as U+FFFD, so that a damaged row still yields
// a message.
class PendingMessages {
 public:
  static std::expected<PendingMessages, SpoolError> select(db::Connection& spool, std::int64_t now);
  // The messages kept at `now`: the delivered ones as well as the pending.
  static std::expected<PendingMessages, SpoolError> select_kept(db::Connection& spool, std::int64_t now);
  // The one message of id `message_id` (the first, should two share it).
  static std::expected<PendingMessages, SpoolError> select_id(db::Connection& spool, std::string_view message_id);
  // The first message that answers `message_id`.
  static std::expected<PendingMessages, SpoolError> select_first_reply(db::Connection& spool,
                                                                       std::string_view message_id);

  // Moves to the next message: true when there is one, false after the last.
  std::expected<bool, SpoolError> next();

  // The fields of the message next() moved to.
  std::int64_t id() const;
  std::string from() const;  // empty when there is no sender
  std::string body() const;
  std::int64_t created_at() const;  // seconds since 1970-01-01 00:00:00 UTC
  Sender sender() const;
  std::string message_id() const;  // empty for a message stored without one
  std::string reply_to() const;    // empty when it answers none
  bool delivered() const;
  std::optional<std::int64_t> delivered_at() const;  // unknown for those delivered before it was kept
  std::string shown_by() const;                      // the view that showed it; empty when unknown

 private:
  explicit PendingMessages(db::Statement rows) : rows_(std::move(rows)) {}
  db::Statement rows_;
};

// When a message was shown, and by which view ("recv", "listen", "hook",
// "mcp inbox" ...): what its sender's receipts report.
struct Showing {
  std::int64_t at;  // seconds since 1970-01-01 00:00:00 UTC
  std::string_view view;
};

// Marks delivered the messages pending at second `now` whose id is at most
// `last`, shown as `shown` says. Inside the write transaction that read them,
// these are exactly the messages a PendingMessages of the same `now` yielded
// up to `last`.
std::expected<void, SpoolError> mark_delivered_up_to(db::Connection& spool, std::int64_t now, std::int64_t last,
                                                     const Showing& shown);

// Marks message `id` delivered, whether or not it was pending; a message
// shown before keeps the time and view of its first showing.
std::expected<void, SpoolError> mark_message_delivered(db::Connection& spool, std::int64_t id, const Showing& shown);

// The number of messages pending at second `now`.
std::expected<std::int64_t, SpoolError> count_pending(db::Connection& spool, std::int64_t now);

// Whether a message after id `after` is pending at second `now`: after
// mark_delivered_up_to(`now`, `after`), whether any is pending at all,
// found without looking at the messages just marked.
std::expected<bool, SpoolError> any_pending_after(db::Connection& spool, std::int64_t now, std::int64_t after);

// A removal of the perch (stop) writes `.removing` in its directory, holding
// the remover's process id, under the spool's write lock and before it
// deletes anything; it deletes the marker last. While the marker stands, is
// recent and its process lives, a message is not stored in this spool but
// waits, and then goes into the spool that the path names once the removal
// is done: the files can only go after the lock (Windows cannot delete a
// file that is open), and a message stored in them meanwhile would go too.
std::filesystem::path removal_marker(const PerchPaths& perch);
bool mark_removal(const PerchPaths& perch);
bool is_being_removed(const PerchPaths& perch);

// Appends one message that never expires, then marks the perch with an empty
// .has-messages file.
std::expected<void, SpoolError> enqueue_message(const PerchPaths& perch, std::string_view from,
                                                std::string_view body, Sender sender = Sender::Claimed,
                                                MessageIds ids = {});

// enqueue_message, returning the new message's id.
std::expected<std::int64_t, SpoolError> append_message(const PerchPaths& perch, std::string_view from,
                                                       std::string_view body, Sender sender = Sender::Claimed,
                                                       MessageIds ids = {});

// The messages that are undelivered and not yet expired at this second.
std::expected<std::int64_t, SpoolError> count_pending(const PerchPaths& perch,
                                                      PerchDir perch_dir = PerchDir::Create);

// (number of messages of any kind, total characters of their bodies).
std::expected<std::pair<std::int64_t, std::int64_t>, SpoolError> spool_stats(
    const PerchPaths& perch, PerchDir perch_dir = PerchDir::Create);

// The same for the perch `id` in the perch directory `base` (a moxery); an
// invalid id is an error, as it could name a path outside `base`.
std::expected<db::Connection, SpoolError> open_spool(std::string_view id, const std::filesystem::path& base,
                                                     PerchDir perch_dir = PerchDir::Create);
std::expected<void, SpoolError> enqueue_message(std::string_view id, std::string_view from,
                                                std::string_view body, const std::filesystem::path& base);
std::expected<std::int64_t, SpoolError> count_pending(std::string_view id, const std::filesystem::path& base,
                                                      PerchDir perch_dir = PerchDir::Create);
std::expected<std::pair<std::int64_t, std::int64_t>, SpoolError> spool_stats(
    std::string_view id, const std::filesystem::path& base, PerchDir perch_dir = PerchDir::Create);

}  // namespace mox
