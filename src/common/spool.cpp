/*
 * Stores messages in one SQLite file per perch, and counts them. Every operation goes through
 * open_spool, which checks the id, makes or demands the directory, opens the database and brings
 * old tables up to date; the connection lives no longer than the call. SQLite and file system
 * failures both end up as a SpoolError that names its source.
 */
#include "common/spool.hpp"

#include <system_error>

#include "common/fatal.hpp"
#include "common/moxery.hpp"
#include "common/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// Spools of older versions lack these columns. On a current spool both fail
// while being prepared ("duplicate column name") and so change nothing.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
// A ttl of 0 or less does not expire. Otherwise the last second still counts: created at 1000 with
// a ttl of 60, a message is pending at 1060 and no longer at 1061.
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
// SUM over no rows is NULL in SQL; COALESCE makes an empty spool read as 0.
constexpr std::string_view kTotalLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

SpoolError io_error(std::error_code ec) {
  return SpoolError{SpoolError::Source::Io, ec.value(), ec.message()};
}

// Runs a query whose first row's first column is an integer (an aggregate).
std::expected<std::int64_t, SpoolError> first_integer(db::Statement& query) {
  auto row = query.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  // A step that succeeds without a row counts as 0, not as an error.
  return *row ? query.column_int64(0) : 0;
}

std::expected<std::int64_t, SpoolError> first_integer(db::Connection& spool, std::string_view sql) {
  auto query = spool.prepare(sql);
  if (!query) return std::unexpected(sqlite_error(query.error()));
  return first_integer(*query);
}

}  // namespace

SpoolError sqlite_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

std::expected<db::Connection, SpoolError> open_spool(std::string_view id, const fs::path& base,
                                                     PerchDir perch_dir) {
  // The id becomes a path component; one that is not a plain name could
  // reach outside `base`.
  if (!is_valid_perch_id(id)) {
    return std::unexpected(SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::invalid_argument),
                                      "invalid perch id \"" + std::string(id) + "\""});
  }
  auto dir = base / path_from_text(id);
  if (!path_exists(dir)) {
    // With MustExist a question about an unknown perch fails here and leaves no directory or empty
    // database behind.
    if (perch_dir == PerchDir::MustExist) {
      return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  auto spool = db::open_shared(dir / "spool.db", kSpoolSchema);
  if (!spool) return std::unexpected(sqlite_error(spool.error()));
  for (auto sql : kMigrations) static_cast<void>(spool->execute(sql));
  return std::move(*spool);
}

std::expected<void, SpoolError> enqueue_message(std::string_view id, std::string_view from,
                                                std::string_view body, const fs::path& base) {
  {
    // The block closes the statement and the connection before the marker is touched. A failed
    // step returns from inside it, so this function sets no marker for a message it could not
    // store.
    auto spool = open_spool(id, base);
    if (!spool) return std::unexpected(spool.error());
    auto insert = spool->prepare(kInsert);
    if (!insert) return std::unexpected(sqlite_error(insert.error()));
    // The ttl is 0, so by the rule in kCountPending these messages stay pending until they are
    // delivered.
    insert->bind(1, from).bind(2, body).bind(3, now_unix_seconds()).bind(4, std::int64_t{0});
    if (auto done = insert->run(); !done) return std::unexpected(sqlite_error(done.error()));
  }
  // The message is already stored, so a marker that cannot be written does not turn the call into
  // a failure.
  touch_has_messages(id);
  return {};
}

std::expected<std::int64_t, SpoolError> count_pending(std::string_view id, const fs::path& base,
                                                      PerchDir perch_dir) {
  auto spool = open_spool(id, base, perch_dir);
  if (!spool) return std::unexpected(spool.error());
  auto query = spool->prepare(kCountPending);
  if (!query) return std::unexpected(sqlite_error(query.error()));
  query->bind(1, now_unix_seconds());
  return first_integer(*query);
}

std::expected<std::pair<std::int64_t, std::int64_t>, SpoolError> spool_stats(std::string_view id,
                                                                             const fs::path& base,
                                                                             PerchDir perch_dir) {
  auto spool = open_spool(id, base, perch_dir);
  if (!spool) return std::unexpected(spool.error());
  auto count = first_integer(*spool, kCountAll);
  if (!count) return std::unexpected(count.error());
  auto length = first_integer(*spool, kTotalLength);
  if (!length) return std::unexpected(length.error());
  return std::pair{*count, *length};
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto since_epoch = time.time_since_epoch();
  if (since_epoch < since_epoch.zero()) {
    // Negated and rounded up, so that a clock half a second before the epoch is reported as 1
    // second early rather than 0.
    auto before = std::chrono::ceil<std::chrono::seconds>(-since_epoch).count();
    fatal("System clock before UNIX epoch",
          "the clock reads " + std::to_string(before) + " seconds before 1970-01-01 00:00:00 UTC");
  }
  // The cast cuts off the fraction: 1.9 seconds after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t now_unix_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace mox
