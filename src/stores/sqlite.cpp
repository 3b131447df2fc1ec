#include "stores/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <sqlite3.h>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "stores/home.hpp"

namespace mox::db {

namespace {

bool unreserved_in_path(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

// Before SQLite's first use: each connection's page cache takes memory a page
// at a time as pages are read, where by default it takes a block for twenty
// pages at once and touches every one of them. A command reads a few pages
// of each database it opens, and each fresh page of memory costs a fault.
// Once SQLite is in use the call is refused, which changes nothing.
void configure_sqlite() {
  static const bool configured = [] {
    static_cast<void>(sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
    return true;
  }();
  static_cast<void>(configured);
}

}  // namespace

// With URI names on, a path that begins with "file:" would be parsed as a URI
// (its '?' starting options such as mode=memory, which would keep every
// message in memory only), so every path is handed over as a URI of its own,
// with an empty authority and every other byte percent-escaped.
std::string file_uri(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  std::string path = platform::path_bytes(ec ? file : absolute);
  if (platform::is_windows()) std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.starts_with('/')) path.insert(0, 1, '/');  // a drive letter: "/C:/..."
  std::string uri = "file://";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (unreserved_in_path(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

bool is_not_a_database(const Error& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path& file) {
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  configure_sqlite();
  const bool is_new = !path_exists(file);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file_uri(file).c_str(), &raw, kFlags, nullptr);
  // Before the first write makes the journal files, which take its mode.
  if (rc == SQLITE_OK && is_new) platform::restrict_to_owner(file);
  Connection connection(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    return std::unexpected(Error{rc, sqlite3_errmsg(raw)});
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // The close keeps SQLite's default: the last connection to close copies the
  // write-ahead log into the database and deletes it. Keeping the log instead
  // (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE) saves three syncs per command but
  // grows the log without bound: the next process rebuilds the log's index
  // from the whole file, no longer knows what was already copied back, and
  // appends. A log kept only up to a size is no cure either, as it leaves
  // recent messages in the log and older ones in the database file, where a
  // cut file loses them silently; with no log at rest SQLite sees the cut
  // (the header's page count against the file's size) and refuses the file.
  return connection;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

bool Connection::file_has_moved() const {
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::optional<std::int64_t> Connection::file_bytes() const {
  const auto size_of = [this](int pointer_op) -> std::optional<std::int64_t> {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_.get(), "main", pointer_op, &file) != SQLITE_OK) return std::nullopt;
    if (file == nullptr || file->pMethods == nullptr) return 0;  // not open: it holds nothing now
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return std::nullopt;
    return size;
  };
  auto database = size_of(SQLITE_FCNTL_FILE_POINTER);
  auto log = size_of(SQLITE_FCNTL_JOURNAL_POINTER);
  if (!database || !log) return std::nullopt;
  return *database + *log;
}

Error Connection::last_error() const {
  return Error{sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get())};
}

Result<void> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  return Statement(raw, db_.get());
}

namespace {

// Switching a database to WAL takes its write lock while the statement
// already holds a read lock, and SQLite does not wait in that position (it
// could deadlock), so when two connections create the same file at once one
// of them gets SQLITE_BUSY at once. The switch is retried for as long as the
// busy time-out would have waited.
Result<void> enable_wal(Connection& connection) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    auto done = connection.execute("PRAGMA journal_mode = WAL");
    if (done || (done.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<Connection> open_shared(const std::filesystem::path& file) {
  auto connection = Connection::open(file);
  if (!connection) return connection;
  if (auto wal = enable_wal(*connection); !wal) return std::unexpected(wal.error());
  return connection;
}

Result<Connection> open_shared(const std::filesystem::path& file, std::string_view create_table) {
  auto connection = open_shared(file);
  if (!connection) return connection;
  if (auto done = connection->execute(create_table); !done) return std::unexpected(done.error());
  return connection;
}

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Error Statement::last_error() const {
  return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// The 64-bit length keeps a text of 2 GiB or more from wrapping to a negative
// int, which SQLite would take as "read up to a NUL" past the end of `text`.
Statement& Statement::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

void Statement::note_bind(int rc) {
  if (bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

Result<bool> Statement::step() {
  // A parameter that could not be bound would otherwise run as NULL.
  if (bind_failure_ != SQLITE_OK) return std::unexpected(Error{bind_failure_, sqlite3_errstr(bind_failure_)});
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_.get(), index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_.get(), index);
}

std::optional<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  std::string text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> column_u32(const Statement& statement, int index) {
  if (statement.column_type(index) != ColumnType::Integer) return std::nullopt;
  auto value = statement.column_int64(index);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

WriteTransaction::~WriteTransaction() {
  if (open_) (void)connection_.execute("ROLLBACK");
}

Result<void> WriteTransaction::begin() {
  auto begun = connection_.execute("BEGIN IMMEDIATE");
  open_ = begun.has_value();
  return begun;
}

Result<void> WriteTransaction::commit() {
  auto committed = connection_.execute("COMMIT");
  if (committed) open_ = false;
  return committed;
}

}  // namespace mox::db
