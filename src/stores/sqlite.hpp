// A thin RAII layer over the SQLite C API: one connection, one statement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mox::db {

// SQLite's extended result code and its message.
struct Error {
  int code;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Whether the error says that the file is no database, or a damaged one
// (as opposed to a busy, missing or unreadable one).
bool is_not_a_database(const Error& error);

class Statement;

// One connection, opened read-write and create, with URI names, without
// SQLite's per-connection mutex, with extended result codes and a 5000 ms busy
// time-out from the moment of opening. Closed when destroyed. The file is
// named to SQLite by a "file:" URI of its absolute path, so that no home
// path is ever read as a URI or as a special name (":memory:"); a new file
// is readable and writable by its owner only, and so are the journal files
// SQLite makes beside it, which take its permissions.
class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& file);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one statement that takes no parameters, ignoring any rows.
  Result<void> execute(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // The rowid of the last row this connection inserted.
  std::int64_t last_insert_rowid() const;

  // Whether the database file was removed or renamed since it was opened, so
  // that no path names what this connection writes to. A system that cannot
  // tell answers false.
  bool file_has_moved() const;

  // The sizes of the database file and of its journal or write-ahead log
  // added up: at least the bytes of everything the database holds (a page
  // newer than the file is in the log), found without a statement; nothing
  // when SQLite cannot tell the file's size.
  std::optional<std::int64_t> file_bytes() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error() const;

  std::unique_ptr<sqlite3, Close> db_;
  friend class Statement;
};

// Opens `file` as Connection::open does (the busy time-out is set there, once
// for the connection), then puts it in WAL mode (the mode is kept in the
// file; the pragma's answer is not looked at, so a file that keeps another
// mode goes on in it). The first failure is returned.
Result<Connection> open_shared(const std::filesystem::path& file);

// open_shared, then runs `create_table`.
Result<Connection> open_shared(const std::filesystem::path& file, std::string_view create_table);

// `file` as the "file:" URI that Connection::open hands to SQLite.
std::string file_uri(const std::filesystem::path& file);

enum class ColumnType { Integer, Float, Text, Blob, Null };

// A prepared statement; its parameters are numbered from 1, its columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);

  // Advances to the next row: true for a row, false when done. A failed bind
  // (a text too big for SQLite, say) is reported here.
  Result<bool> step();

  // Steps to the end, for statements that return no rows.
  Result<void> run();

  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  // The column as text only when it is stored as TEXT holding valid UTF-8.
  std::optional<std::string> column_text(int index) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error() const;
  void note_bind(int rc);

  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_;
  int bind_failure_ = 0;  // SQLITE_OK, or the first failed bind's code
  friend class Connection;
};

// A write transaction begun with BEGIN IMMEDIATE, so that the write lock is
// held from the start; ended with ROLLBACK unless it was committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Result<void> begin();
  Result<void> commit();

 private:
  Connection& connection_;
  bool open_ = false;
};

// Reads column `index` as an unsigned 32-bit number: an INTEGER from 0 to
// 4294967295 only.
std::optional<std::uint32_t> column_u32(const Statement& statement, int index);

}  // namespace mox::db
