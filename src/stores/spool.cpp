#include "stores/spool.hpp"

#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// Prepares exactly when the table is there with the columns that older
// spools lack, so that a current spool (nearly every open) runs neither its
// CREATE TABLE nor the migrations, which SQLite would parse, copying the
// table's definition, before finding that they have nothing to do.
constexpr std::string_view kCurrentLayout =
    "SELECT delivered, deferred, sender_verified, body_bytes, message_id, reply_to, delivered_at, shown_by "
    "FROM messages";
// Spools of older versions lack these columns and indexes. Where a column
// exists its migration fails while being prepared ("duplicate column name")
// and so changes nothing; an index is made only if missing.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    // Rows written before read as claimed.
    "ALTER TABLE messages ADD COLUMN sender_verified INTEGER NOT NULL DEFAULT 0",
    // The body's length in bytes, which the cap adds up without reading the
    // bodies; NULL in rows written before, whose bodies are measured.
    "ALTER TABLE messages ADD COLUMN body_bytes INTEGER",
    // The message's id (make_message_id()) and the id of the message it
    // answers; NULL in rows written before, which have none.
    "ALTER TABLE messages ADD COLUMN message_id TEXT",
    "ALTER TABLE messages ADD COLUMN reply_to TEXT",
    // When the message was shown, and by which view; NULL until then, and in
    // rows delivered before this was recorded.
    "ALTER TABLE messages ADD COLUMN delivered_at INTEGER",
    "ALTER TABLE messages ADD COLUMN shown_by TEXT",
    "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id)",
    // Most messages answer none, and need no entry.
    "CREATE INDEX IF NOT EXISTS messages_by_reply_to ON messages (reply_to) WHERE reply_to IS NOT NULL",
};

// The pending rule (see spool.hpp) at second ?1, for the WHERE clauses below.
constexpr std::string_view kPending = "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, sender_verified, body_bytes, "
    "message_id, reply_to) VALUES (?1, ?2, ?3, 0, 0, ?4, ?5, NULLIF(?6, ''), NULLIF(?7, ''))";
// The pending messages and their bytes, which the cap is held against. (One
// INSERT ... SELECT from this table would do both, but SQLite then buffers
// the new row, a copy of its body, in a temporary table first.)
constexpr std::string_view kPendingLoad =
    "SELECT COUNT(*), COALESCE(SUM(COALESCE(body_bytes, LENGTH(CAST(body AS BLOB)))), 0) FROM messages WHERE ";
// A bound of that load's count that no row is visited for: the span of the
// row ids holds every message (a bound of the bytes is the files' size).
// Each of these two finds its row at one end of the table; one statement
// asking both would look at every row.
constexpr std::string_view kFirstId = "SELECT MIN(id) FROM messages";
constexpr std::string_view kLastId = "SELECT MAX(id) FROM messages";
// The CASTs turn a value stored in another class into text rather than
// making the row unreadable.
// An id or a view stored as anything but text reads as none.
constexpr std::string_view kSelectMessages =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at, sender_verified, message_id, reply_to, "
    "delivered, delivered_at, shown_by FROM messages WHERE ";
// The same for pending messages, which are neither delivered nor shown.
constexpr std::string_view kSelectPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at, sender_verified, message_id, reply_to, "
    "0, NULL, NULL FROM messages WHERE ";
constexpr std::string_view kOrderById = " ORDER BY id";
// The messages kept at second ?1: the delivered ones and the pending ones
// (an expired message is neither).
constexpr std::string_view kKept = "(delivered <> 0 OR ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kByMessageId = "message_id = ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kFirstReply = "reply_to = ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kMarkPending = "UPDATE messages SET delivered = 1, delivered_at = ?3, shown_by = ?4 WHERE ";
constexpr std::string_view kUpToId = " AND id <= ?2";
constexpr std::string_view kMarkOne =
    "UPDATE messages SET delivered = 1, delivered_at = COALESCE(delivered_at, ?2), "
    "shown_by = COALESCE(shown_by, ?3) WHERE id = ?1";
constexpr std::string_view kCountPending = "SELECT COUNT(*) FROM messages WHERE ";
constexpr std::string_view kAnyPending = "SELECT EXISTS (SELECT 1 FROM messages WHERE id > ?2 AND ";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kTotalLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// U+FFFD: a text column that holds no valid UTF-8 still yields a message.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

SpoolError io_error(std::error_code ec) {
  return SpoolError{SpoolError::Source::Io, ec.value(), ec.message()};
}

SpoolError full_error() {
  return SpoolError{SpoolError::Source::Full, 0,
                    "the perch's spool is full (at most " + std::to_string(kMaxPendingMessages) +
                        " messages or " + std::to_string(kMaxPendingBytes / (1024 * 1024)) +
                        " MiB of mail may wait in it), so the message was not stored"};
}

// `head`, the pending rule, then `tail`: one statement's text.
std::string where_pending(std::string_view head, std::string_view tail = {}) {
  std::string sql;
  sql.reserve(head.size() + kPending.size() + tail.size());
  return sql.append(head).append(kPending).append(tail);
}

std::expected<db::Statement, SpoolError> prepare_statement(db::Connection& spool, std::string_view sql) {
  auto statement = spool.prepare(sql);
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  return std::move(*statement);
}

std::expected<void, SpoolError> run_statement(db::Statement& statement) {
  if (auto done = statement.run(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

// Runs a query whose first row's first column is an integer (an aggregate).
std::expected<std::int64_t, SpoolError> first_integer(db::Statement& query) {
  auto row = query.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row ? query.column_int64(0) : 0;
}

std::expected<std::int64_t, SpoolError> first_integer(db::Connection& spool, std::string_view sql) {
  auto query = prepare_statement(spool, sql);
  if (!query) return std::unexpected(query.error());
  return first_integer(*query);
}

// Whether a message of `body_bytes` fits under the cap of the spool's
// pending mail at second `now`. A spool far below the cap (nearly every one)
// is known to be so from bounds of its load that cost no look at its rows;
// only one near the cap, by the bounds, has its pending mail added up.
std::expected<bool, SpoolError> fits_cap(db::Connection& spool, std::int64_t now, std::size_t body_bytes) {
  const auto fits = [body_bytes](std::int64_t messages, std::int64_t bytes) {
    return messages < kMaxPendingMessages && bytes + static_cast<std::int64_t>(body_bytes) <= kMaxPendingBytes;
  };
  if (auto bytes = spool.file_bytes()) {
    auto first = first_integer(spool, kFirstId);
    if (!first) return std::unexpected(first.error());
    auto last = first_integer(spool, kLastId);
    if (!last) return std::unexpected(last.error());
    if (fits(*last - *first + 1, *bytes)) return true;  // an empty table reads as ids 0 to 0
  }
  auto load = prepare_statement(spool, where_pending(kPendingLoad));
  if (!load) return std::unexpected(load.error());
  load->bind(1, now);
  if (auto row = load->step(); !row) return std::unexpected(sqlite_error(row.error()));
  return fits(load->column_int64(0), load->column_int64(1));
}

// The perch `id` of `base`; an id that is not a plain name could reach
// outside `base`.
std::expected<PerchPaths, SpoolError> perch_of(std::string_view id, const fs::path& base) {
  auto perch = perch_paths(base, id);
  if (!perch) return std::unexpected(invalid_perch_id(id));
  return std::move(*perch);
}

// A perch removed while this connection waited for the spool's write lock
// (doctor --fix removes a departed perch under that lock) leaves it on a
// file that no path names, and one that stop is removing (removal_marker)
// on a file about to go: a message written there would be lost. The message
// waits for the removal, then goes to the spool that the path names, made
// afresh. Stop's removal takes two seconds at most; the tries span three.
constexpr int kInsertTries = 60;
constexpr std::chrono::milliseconds kRemovalPause{50};

std::expected<std::int64_t, SpoolError> insert_where_named(const PerchPaths& perch, std::string_view from,
                                                           std::string_view body, Sender sender, MessageIds ids) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(kRemovalPause);  // the last try's spool closed meanwhile
      // Waiting without opening the spool makes no file that the removal
      // must then delete; the look under the lock below is the one that
      // counts, and the only one a first try makes.
      if (attempt < kInsertTries && is_being_removed(perch)) continue;
    }
    auto spool = open_spool(perch);
    if (!spool) return std::unexpected(spool.error());
    db::WriteTransaction transaction(*spool);
    if (auto begun = transaction.begin(); !begun) return std::unexpected(sqlite_error(begun.error()));
    if (spool->file_has_moved() || is_being_removed(perch)) {
      if (attempt < kInsertTries) continue;
      return std::unexpected(SpoolError{SpoolError::Source::Io, 0, "the perch was removed while the message waited"});
    }
    auto row = insert_message(*spool, from, body, now_unix_seconds(), sender, ids);
    if (!row) return row;
    if (auto committed = transaction.commit(); !committed) return std::unexpected(sqlite_error(committed.error()));
    return row;
  }
}

}  // namespace

SpoolError sqlite_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

SpoolError invalid_perch_id(std::string_view id) {
  return SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::invalid_argument),
                    "invalid perch id \"" + std::string(id) + "\""};
}

std::expected<db::Connection, SpoolError> open_spool(const PerchPaths& perch, PerchDir perch_dir) {
  if (!path_exists(perch.dir)) {
    if (perch_dir == PerchDir::MustExist) {
      return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (auto ec = platform::create_private_directories(perch.dir)) return std::unexpected(io_error(ec));
  } else if (auto owner = platform::other_users_owner(perch.dir)) {
    auto refused = io_error(std::make_error_code(std::errc::permission_denied));
    refused.message = "the perch belongs to another user (" + *owner + ")";
    return std::unexpected(refused);
  }
  auto spool = db::open_shared(perch.spool);
  if (!spool) return std::unexpected(sqlite_error(spool.error()));
  if (!spool->prepare(kCurrentLayout)) {
    if (auto made = spool->execute(kSpoolSchema); !made) return std::unexpected(sqlite_error(made.error()));
    for (auto sql : kMigrations) static_cast<void>(spool->execute(sql));
  }
  return std::move(*spool);
}

std::expected<std::int64_t, SpoolError> insert_message(db::Connection& spool, std::string_view from,
                                                       std::string_view body, std::int64_t now, Sender sender,
                                                       MessageIds ids) {
  auto fits = fits_cap(spool, now, body.size());
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) return std::unexpected(full_error());
  auto insert = prepare_statement(spool, kInsertMessage);
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, from).bind(2, body).bind(3, now).bind(4, std::int64_t{sender == Sender::Verified});
  insert->bind(5, static_cast<std::int64_t>(body.size())).bind(6, ids.id).bind(7, ids.reply_to);
  if (auto done = run_statement(*insert); !done) return std::unexpected(done.error());
  return spool.last_insert_rowid();
}

std::expected<PendingMessages, SpoolError> PendingMessages::select(db::Connection& spool, std::int64_t now) {
  auto rows = prepare_statement(spool, where_pending(kSelectPending, kOrderById));
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, now);
  return PendingMessages(std::move(*rows));
}

std::expected<PendingMessages, SpoolError> PendingMessages::select_kept(db::Connection& spool, std::int64_t now) {
  auto rows = prepare_statement(spool, std::string(kSelectMessages).append(kKept).append(kOrderById));
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, now);
  return PendingMessages(std::move(*rows));
}

std::expected<PendingMessages, SpoolError> PendingMessages::select_id(db::Connection& spool,
                                                                      std::string_view message_id) {
  auto rows = prepare_statement(spool, std::string(kSelectMessages).append(kByMessageId));
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, message_id);
  return PendingMessages(std::move(*rows));
}

std::expected<PendingMessages, SpoolError> PendingMessages::select_first_reply(db::Connection& spool,
                                                                               std::string_view message_id) {
  auto rows = prepare_statement(spool, std::string(kSelectMessages).append(kFirstReply));
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, message_id);
  return PendingMessages(std::move(*rows));
}

std::expected<bool, SpoolError> PendingMessages::next() {
  auto row = rows_.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row;
}

std::int64_t PendingMessages::id() const { return rows_.column_int64(0); }
std::string PendingMessages::from() const { return rows_.column_text(1).value_or(std::string(kReplacement)); }
std::string PendingMessages::body() const { return rows_.column_text(2).value_or(std::string(kReplacement)); }
std::int64_t PendingMessages::created_at() const { return rows_.column_int64(3); }
Sender PendingMessages::sender() const { return rows_.column_int64(4) == 1 ? Sender::Verified : Sender::Claimed; }
std::string PendingMessages::message_id() const { return rows_.column_text(5).value_or(""); }
std::string PendingMessages::reply_to() const { return rows_.column_text(6).value_or(""); }
bool PendingMessages::delivered() const { return rows_.column_int64(7) != 0; }
std::optional<std::int64_t> PendingMessages::delivered_at() const {
  if (rows_.column_type(8) != db::ColumnType::Integer) return std::nullopt;
  return rows_.column_int64(8);
}
std::string PendingMessages::shown_by() const { return rows_.column_text(9).value_or(""); }

std::expected<void, SpoolError> mark_delivered_up_to(db::Connection& spool, std::int64_t now, std::int64_t last,
                                                     const Showing& shown) {
  auto mark = prepare_statement(spool, where_pending(kMarkPending, kUpToId));
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, now).bind(2, last).bind(3, shown.at).bind(4, shown.view);
  return run_statement(*mark);
}

std::expected<void, SpoolError> mark_message_delivered(db::Connection& spool, std::int64_t id, const Showing& shown) {
  auto mark = prepare_statement(spool, kMarkOne);
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, id).bind(2, shown.at).bind(3, shown.view);
  return run_statement(*mark);
}

std::expected<std::int64_t, SpoolError> count_pending(db::Connection& spool, std::int64_t now) {
  auto query = prepare_statement(spool, where_pending(kCountPending));
  if (!query) return std::unexpected(query.error());
  query->bind(1, now);
  return first_integer(*query);
}

std::expected<bool, SpoolError> any_pending_after(db::Connection& spool, std::int64_t now, std::int64_t after) {
  auto query = prepare_statement(spool, where_pending(kAnyPending, ")"));
  if (!query) return std::unexpected(query.error());
  query->bind(1, now).bind(2, after);
  auto any = first_integer(*query);
  if (!any) return std::unexpected(any.error());
  return *any != 0;
}

std::filesystem::path removal_marker(const PerchPaths& perch) { return perch.dir / ".removing"; }

bool mark_removal(const PerchPaths& perch) {
  return write_file(removal_marker(perch), std::to_string(platform::current_process_id()));
}

// A removal ends within seconds; a marker older than this was left by a
// remover that died, whose process id may since name another process.
constexpr std::chrono::seconds kRemovalLasts{60};

bool is_being_removed(const PerchPaths& perch) {
  const auto marker = removal_marker(perch);
  if (!path_exists(marker)) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(marker, ec);
  if (ec || std::filesystem::file_time_type::clock::now() - written > kRemovalLasts) return false;
  const auto text = read_file(marker);
  std::uint32_t pid = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), pid).ec != std::errc()) return false;
  return is_process_alive(pid);  // a remover that died left the perch as it was
}

std::expected<std::int64_t, SpoolError> append_message(const PerchPaths& perch, std::string_view from,
                                                       std::string_view body, Sender sender, MessageIds ids) {
  auto row = insert_where_named(perch, from, body, sender, ids);
  if (row) touch_has_messages(perch);
  return row;
}

std::expected<void, SpoolError> enqueue_message(const PerchPaths& perch, std::string_view from,
                                                std::string_view body, Sender sender, MessageIds ids) {
  auto appended = append_message(perch, from, body, sender, ids);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

std::expected<std::int64_t, SpoolError> count_pending(const PerchPaths& perch, PerchDir perch_dir) {
  auto spool = open_spool(perch, perch_dir);
  if (!spool) return std::unexpected(spool.error());
  return count_pending(*spool, now_unix_seconds());
}

std::expected<std::pair<std::int64_t, std::int64_t>, SpoolError> spool_stats(const PerchPaths& perch,
                                                                             PerchDir perch_dir) {
  auto spool = open_spool(perch, perch_dir);
  if (!spool) return std::unexpected(spool.error());
  auto count = first_integer(*spool, kCountAll);
  if (!count) return std::unexpected(count.error());
  auto length = first_integer(*spool, kTotalLength);
  if (!length) return std::unexpected(length.error());
  return std::pair{*count, *length};
}

std::expected<db::Connection, SpoolError> open_spool(std::string_view id, const fs::path& base,
                                                     PerchDir perch_dir) {
  auto perch = perch_of(id, base);
  if (!perch) return std::unexpected(perch.error());
  return open_spool(*perch, perch_dir);
}

std::expected<void, SpoolError> enqueue_message(std::string_view id, std::string_view from,
                                                std::string_view body, const fs::path& base) {
  auto perch = perch_of(id, base);
  if (!perch) return std::unexpected(perch.error());
  return enqueue_message(*perch, from, body);
}

std::expected<std::int64_t, SpoolError> count_pending(std::string_view id, const fs::path& base,
                                                      PerchDir perch_dir) {
  auto perch = perch_of(id, base);
  if (!perch) return std::unexpected(perch.error());
  return count_pending(*perch, perch_dir);
}

std::expected<std::pair<std::int64_t, std::int64_t>, SpoolError> spool_stats(std::string_view id,
                                                                             const fs::path& base,
                                                                             PerchDir perch_dir) {
  auto perch = perch_of(id, base);
  if (!perch) return std::unexpected(perch.error());
  return spool_stats(*perch, perch_dir);
}

}  // namespace mox
