#include "stores/relayed.hpp"

#include "base/clock.hpp"
#include "stores/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// A table of its own: readers of `messages` never see it. Ids older than the
// redelivery horizon are forgotten, so it does not grow without end.
constexpr std::string_view kCreateRelayed =
    "CREATE TABLE IF NOT EXISTS relayed (message_id TEXT PRIMARY KEY, stored_at INTEGER NOT NULL)";
constexpr std::string_view kForgetOld = "DELETE FROM relayed WHERE stored_at < ?1";
constexpr std::string_view kFind = "SELECT 1 FROM relayed WHERE message_id = ?1";
constexpr std::string_view kRecord = "INSERT OR IGNORE INTO relayed (message_id, stored_at) VALUES (?1, ?2)";
constexpr std::int64_t kRememberSeconds = 30 * 24 * 3600;
// Whether the message's shown receipt has gone to its sender's machine;
// rows written before receipts were sent read as reported, as their senders
// keep no record to tell.
constexpr std::string_view kAddReported = "ALTER TABLE relayed ADD COLUMN reported INTEGER NOT NULL DEFAULT 1";
constexpr std::string_view kNotReported = "UPDATE relayed SET reported = 0 WHERE message_id = ?1";
constexpr std::string_view kShownUnreported =
    "SELECT r.message_id, CAST(m.from_id AS TEXT), r.stored_at, m.delivered_at, CAST(m.shown_by AS TEXT) "
    "FROM relayed AS r JOIN messages AS m ON m.message_id = r.message_id "
    "WHERE r.reported = 0 AND m.delivered <> 0 AND m.delivered_at IS NOT NULL";
constexpr std::string_view kMarkReported = "UPDATE relayed SET reported = 1 WHERE message_id = ?1";

std::expected<db::Connection, SpoolError> open_relayed(std::string_view id, const fs::path& base) {
  auto spool = open_spool(id, base);
  if (!spool) return std::unexpected(spool.error());
  if (auto made = spool->execute(kCreateRelayed); !made) return std::unexpected(sqlite_error(made.error()));
  static_cast<void>(spool->execute(kAddReported));  // fails where the column is there already
  return std::move(*spool);
}

std::expected<void, SpoolError> record_id(db::Connection& spool, std::string_view message_id, std::int64_t now) {
  auto insert = spool.prepare(kRecord);
  if (!insert) return std::unexpected(sqlite_error(insert.error()));
  insert->bind(1, message_id).bind(2, now);
  if (auto done = insert->run(); !done) return std::unexpected(sqlite_error(done.error()));
  auto owed = spool.prepare(kNotReported);  // a shown receipt is owed from now on
  if (!owed) return std::unexpected(sqlite_error(owed.error()));
  owed->bind(1, message_id);
  if (auto done = owed->run(); !done) return std::unexpected(sqlite_error(done.error()));
  auto forget = spool.prepare(kForgetOld);
  if (!forget) return std::unexpected(sqlite_error(forget.error()));
  forget->bind(1, now - kRememberSeconds);
  if (auto done = forget->run(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

std::expected<bool, SpoolError> recorded(db::Connection& spool, std::string_view message_id) {
  auto find = spool.prepare(kFind);
  if (!find) return std::unexpected(sqlite_error(find.error()));
  find->bind(1, message_id);
  auto row = find->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row;
}

std::expected<bool, SpoolError> store_unless_recorded(db::Connection& spool, std::string_view from,
                                                      std::string_view body, std::string_view message_id,
                                                      std::string_view reply_to, Sender sender) {
  auto found = recorded(spool, message_id);
  if (!found) return std::unexpected(found.error());
  if (*found) return false;
  const auto now = now_unix_seconds();
  auto inserted = insert_message(spool, from, body, now, sender, MessageIds{message_id, reply_to});
  if (!inserted) return std::unexpected(inserted.error());
  if (auto done = record_id(spool, message_id, now); !done) return std::unexpected(done.error());
  return true;
}

}  // namespace

std::expected<bool, SpoolError> enqueue_relayed(std::string_view id, std::string_view from, std::string_view body,
                                                std::string_view message_id, Sender sender, const fs::path& base,
                                                std::string_view reply_to) {
  std::expected<bool, SpoolError> stored = false;
  {
    auto spool = open_relayed(id, base);
    if (!spool) return std::unexpected(spool.error());
    // IMMEDIATE: the check and the insert hold the write lock together, so two
    // relays (or a relay and its restarted self) cannot both store it.
    if (auto begun = spool->execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(sqlite_error(begun.error()));
    stored = store_unless_recorded(*spool, from, body, message_id, reply_to, sender);
    auto ended = spool->execute(stored ? "COMMIT" : "ROLLBACK");
    if (stored && !ended) return std::unexpected(sqlite_error(ended.error()));
  }
  // The marker of the perch the message went to, in `base` (open_relayed
  // has checked the id).
  if (stored && *stored) touch_has_messages(*perch_paths(base, id));
  return stored;
}

std::expected<bool, SpoolError> was_relayed(std::string_view id, std::string_view message_id, const fs::path& base) {
  auto spool = open_relayed(id, base);
  if (!spool) return std::unexpected(spool.error());
  return recorded(*spool, message_id);
}

std::expected<void, SpoolError> mark_relayed(std::string_view id, std::string_view message_id, const fs::path& base) {
  auto spool = open_relayed(id, base);
  if (!spool) return std::unexpected(spool.error());
  return record_id(*spool, message_id, now_unix_seconds());
}

std::expected<std::vector<ShownRelayed>, SpoolError> shown_unreported(std::string_view id, const fs::path& base) {
  auto spool = open_spool(id, base, PerchDir::MustExist);
  if (!spool) return std::unexpected(spool.error());
  std::vector<ShownRelayed> shown;
  // No such table or column: this perch never had relayed mail that owes a receipt.
  auto rows = spool->prepare(kShownUnreported);
  if (!rows) return shown;
  for (auto row = rows->step(); row && *row; row = rows->step()) {
    auto message_id = rows->column_text(0);
    auto from = rows->column_text(1);
    if (!message_id || !from) continue;
    shown.push_back(ShownRelayed{std::move(*message_id), std::move(*from), rows->column_int64(2),
                                 rows->column_int64(3), rows->column_text(4).value_or("")});
  }
  return shown;
}

std::expected<void, SpoolError> mark_reported(std::string_view id, std::string_view message_id, const fs::path& base) {
  auto spool = open_relayed(id, base);
  if (!spool) return std::unexpected(spool.error());
  auto mark = spool->prepare(kMarkReported);
  if (!mark) return std::unexpected(sqlite_error(mark.error()));
  mark->bind(1, message_id);
  if (auto done = mark->run(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

}  // namespace mox
