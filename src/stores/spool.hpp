// The message spool of a perch: spool.db in the perch's directory, a SQLite
// database in WAL mode with one table, messages. Every operation opens its own
// connection and closes it before returning.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// What went wrong: SQLite's extended result code and message, or the
// system's error code and message when the perch directory could not be made.
struct SpoolError {
  enum class Source { Sqlite, Io };
  Source source;
  int code;
  std::string message;
};

// A SQLite failure as a spool's error.
SpoolError sqlite_error(const db::Error& error);

// What opening a spool does when the perch directory is missing. Readers
// that walk moxery pass MustExist: the perch they listed may have been
// stopped and removed since, and must not come back as an empty directory
// with a spool (which would take messages that nobody reads).
enum class PerchDir { Create, MustExist };

// Opens the spool of the perch `perch`, creating its directory (unless
// `perch_dir` says it must exist), the file and the table as needed and
// bringing older tables up to date.
std::expected<db::Connection, SpoolError> open_spool(const PerchPaths& perch, PerchDir perch_dir = PerchDir::Create);

// Appends one message that never expires, then marks the perch with an empty
// .has-messages file.
std::expected<void, SpoolError> enqueue_message(const PerchPaths& perch, std::string_view from,
                                                std::string_view body);

// enqueue_message, returning the new message's id.
std::expected<std::int64_t, SpoolError> append_message(const PerchPaths& perch, std::string_view from,
                                                       std::string_view body);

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
