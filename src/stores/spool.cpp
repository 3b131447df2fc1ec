#include "stores/spool.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "platform/files.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// Spools of older versions lack these columns. On a current spool both fail
// while being prepared ("duplicate column name") and so change nothing.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kTotalLength = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

SpoolError io_error(std::error_code ec) {
  return SpoolError{SpoolError::Source::Io, ec.value(), ec.message()};
}

// Runs a query whose first row's first column is an integer (an aggregate).
std::expected<std::int64_t, SpoolError> first_integer(db::Statement& query) {
  auto row = query.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row ? query.column_int64(0) : 0;
}

std::expected<std::int64_t, SpoolError> first_integer(db::Connection& spool, std::string_view sql) {
  auto query = spool.prepare(sql);
  if (!query) return std::unexpected(sqlite_error(query.error()));
  return first_integer(*query);
}

// The perch `id` of `base`; an id that is not a plain name could reach
// outside `base`.
std::expected<PerchPaths, SpoolError> perch_of(std::string_view id, const fs::path& base) {
  auto perch = perch_paths(base, id);
  if (!perch) {
    return std::unexpected(SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::invalid_argument),
                                      "invalid perch id \"" + std::string(id) + "\""});
  }
  return std::move(*perch);
}

}  // namespace

SpoolError sqlite_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

std::expected<db::Connection, SpoolError> open_spool(const PerchPaths& perch, PerchDir perch_dir) {
  if (!path_exists(perch.dir)) {
    if (perch_dir == PerchDir::MustExist) {
      return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (auto ec = platform::create_private_directories(perch.dir)) return std::unexpected(io_error(ec));
  }
  auto spool = db::open_shared(perch.spool, kSpoolSchema);
  if (!spool) return std::unexpected(sqlite_error(spool.error()));
  for (auto sql : kMigrations) static_cast<void>(spool->execute(sql));
  return std::move(*spool);
}

std::expected<std::int64_t, SpoolError> append_message(const PerchPaths& perch, std::string_view from,
                                                       std::string_view body) {
  std::int64_t row = 0;
  {
    auto spool = open_spool(perch);
    if (!spool) return std::unexpected(spool.error());
    auto insert = spool->prepare(kInsertMessage);
    if (!insert) return std::unexpected(sqlite_error(insert.error()));
    insert->bind(1, from).bind(2, body).bind(3, now_unix_seconds()).bind(4, std::int64_t{0});
    if (auto done = insert->run(); !done) return std::unexpected(sqlite_error(done.error()));
    row = spool->last_insert_rowid();
  }
  touch_has_messages(perch);
  return row;
}

std::expected<void, SpoolError> enqueue_message(const PerchPaths& perch, std::string_view from,
                                                std::string_view body) {
  auto appended = append_message(perch, from, body);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

std::expected<std::int64_t, SpoolError> count_pending(const PerchPaths& perch, PerchDir perch_dir) {
  auto spool = open_spool(perch, perch_dir);
  if (!spool) return std::unexpected(spool.error());
  auto query = spool->prepare(kCountPending);
  if (!query) return std::unexpected(sqlite_error(query.error()));
  query->bind(1, now_unix_seconds());
  return first_integer(*query);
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
