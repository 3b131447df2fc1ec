/*
 * Writes a row for a sent message, later fills in what receipts say about it, and reads such rows
 * back. The two writers, record_sent and note_receipt, each open the database through open_sent
 * for a single statement; the readers work on a connection that their caller got from open_sent.
 * All reads select the same column list and pass through read_all and read_record, so they differ
 * only in their WHERE, ORDER BY and LIMIT. A receipt updates an existing row and never inserts
 * one, so it has an effect only after record_sent has run for that message.
 */
#include "stores/sent.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/files.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace mox {
namespace {

// Recording an id again replaces its whole row. The receipt columns are not listed here, so they
// start as NULL, also after a replacement.
constexpr std::string_view kInsertSent =
    "INSERT OR REPLACE INTO sent (message_id, target, body, reply_to, created_at, status, id_kept) "
    "VALUES (?1, ?2, ?3, NULLIF(?4, ''), ?5, ?6, ?7)";
// The CASTs read a value stored in another class as text rather than making
// the row unreadable.
constexpr std::string_view kSentColumns =
    "SELECT CAST(message_id AS TEXT), CAST(target AS TEXT), CAST(body AS TEXT), "
    "COALESCE(CAST(reply_to AS TEXT), ''), created_at, CAST(status AS TEXT), id_kept, stored_at, shown_at, "
    "COALESCE(CAST(shown_by AS TEXT), '') FROM sent ";
// The rowid settles the order of records with equal created_at: the later insert comes first.
constexpr std::string_view kSentNewestFirst = "ORDER BY created_at DESC, rowid DESC LIMIT ?1";
constexpr std::string_view kSentById = "WHERE message_id = ?1";
constexpr std::string_view kFirstSentReply = "WHERE reply_to = ?1 ORDER BY created_at, rowid LIMIT 1";
// COALESCE keeps a value that is already there: with stored_at 100, a receipt saying 160 leaves
// 100, yet can still fill a shown_at that is NULL. The same receipt arriving twice therefore
// changes nothing more.
constexpr std::string_view kNoteReceipt =
    "UPDATE sent SET stored_at = COALESCE(stored_at, ?2), shown_at = COALESCE(shown_at, ?3), "
    "shown_by = COALESCE(shown_by, NULLIF(?4, '')) WHERE message_id = ?1 AND target = ?5";

constexpr std::string_view kUnreadable = "\xEF\xBF\xBD";

// See sent.hpp: the record holds no mail, and waits for no sync.
constexpr std::string_view kNoSync = "PRAGMA synchronous = OFF";
// Prepares exactly when the table is there, as in the spool.
constexpr std::string_view kSentLayout = "SELECT shown_by FROM sent";
// Rows that answer no message stay out of the index; kFirstSentReply can still use it, as an
// equality never matches NULL.
constexpr std::string_view kSentReplyIndex =
    "CREATE INDEX IF NOT EXISTS sent_by_reply_to ON sent (reply_to) WHERE reply_to IS NOT NULL";

// SQLite reads NULL as the integer 0, so the type is checked first to tell "not reported" from a
// time of 0.
std::optional<std::int64_t> optional_integer(const db::Statement& row, int column) {
  if (row.column_type(column) != db::ColumnType::Integer) return std::nullopt;
  return row.column_int64(column);
}

// The column numbers follow the order of kSentColumns; change the two together.
SentRecord read_record(const db::Statement& row) {
  SentRecord record;
  record.message_id = row.column_text(0).value_or(std::string(kUnreadable));
  record.target = row.column_text(1).value_or(std::string(kUnreadable));
  record.body = row.column_text(2).value_or(std::string(kUnreadable));
  record.reply_to = row.column_text(3).value_or("");
  record.created_at = row.column_int64(4);
  record.status = row.column_text(5).value_or("");
  record.id_kept = row.column_int64(6) != 0;
  record.stored_at = optional_integer(row, 7);
  record.shown_at = optional_integer(row, 8);
  record.shown_by = row.column_text(9).value_or("");
  return record;
}

// An error part way discards the records read so far, so a caller never takes a partial list for a
// full one.
std::expected<std::vector<SentRecord>, SpoolError> read_all(db::Statement& rows) {
  std::vector<SentRecord> records;
  for (;;) {
    auto row = rows.step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) return records;
    records.push_back(read_record(rows));
  }
}

// `where` becomes part of the SQL text and must use ?1 for the message id. Both clauses passed
// here yield one row at most, so read_all gathers no long list.
std::expected<std::optional<SentRecord>, SpoolError> first_of(db::Connection& sent, std::string_view where,
                                                             std::string_view message_id) {
  auto rows = sent.prepare(std::string(kSentColumns).append(where));
  if (!rows) return std::unexpected(sqlite_error(rows.error()));
  rows->bind(1, message_id);
  auto records = read_all(*rows);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::nullopt;
  return std::move(records->front());
}

}  // namespace

std::expected<std::optional<db::Connection>, SpoolError> open_sent(const PerchPaths& perch, SentFile file) {
  if (!path_exists(perch.dir)) {
    return std::unexpected(SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::no_such_file_or_directory),
                                      "no perch directory " + path_to_text(perch.dir)});
  }
  // Checked before the database is opened, so nothing is created or changed in another user's
  // directory.
  if (auto owner = platform::other_users_owner(perch.dir)) {
    return std::unexpected(SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::permission_denied),
                                      "the perch belongs to another user (" + *owner + ")"});
  }
  if (file == SentFile::MustExist && !path_exists(perch.sent)) return std::nullopt;
  auto sent = db::Connection::open(perch.sent);
  if (!sent) return std::unexpected(sqlite_error(sent.error()));
  // SQLite does not store this setting in the file, so every new connection has to set it again.
  if (auto done = sent->execute(kNoSync); !done) return std::unexpected(sqlite_error(done.error()));
  if (!sent->prepare(kSentLayout)) {
    if (auto made = sent->execute(kSentSchema); !made) return std::unexpected(sqlite_error(made.error()));
    if (auto made = sent->execute(kSentReplyIndex); !made) return std::unexpected(sqlite_error(made.error()));
  }
  return std::optional<db::Connection>(std::move(*sent));
}

std::expected<void, SpoolError> record_sent(const PerchPaths& sender, const SentRecord& record) {
  auto opened = open_sent(sender, SentFile::Create);
  if (!opened) return std::unexpected(opened.error());
  // With Create, open_sent returns either an error or a connection, so the optional needs no check
  // here.
  auto& sent = *opened;
  auto insert = sent->prepare(kInsertSent);
  if (!insert) return std::unexpected(sqlite_error(insert.error()));
  insert->bind(1, record.message_id).bind(2, record.target).bind(3, record.body).bind(4, record.reply_to);
  insert->bind(5, record.created_at).bind(6, record.status).bind(7, std::int64_t{record.id_kept});
  if (auto done = insert->run(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

std::expected<std::vector<SentRecord>, SpoolError> recent_sent(db::Connection& sent, std::size_t limit) {
  auto rows = sent.prepare(std::string(kSentColumns).append(kSentNewestFirst));
  if (!rows) return std::unexpected(sqlite_error(rows.error()));
  // A limit above the signed maximum would turn negative in the cast, which SQLite takes as no
  // limit at all; it is capped first.
  rows->bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
  return read_all(*rows);
}

std::expected<std::optional<SentRecord>, SpoolError> find_sent(db::Connection& sent, std::string_view message_id) {
  return first_of(sent, kSentById, message_id);
}

std::expected<std::optional<SentRecord>, SpoolError> first_sent_reply(db::Connection& sent,
                                                                     std::string_view message_id) {
  return first_of(sent, kFirstSentReply, message_id);
}

std::expected<void, SpoolError> note_receipt(const PerchPaths& sender, std::string_view message_id,
                                             std::string_view target, std::int64_t stored_at,
                                             std::optional<Showing> shown) {
  auto opened = open_sent(sender, SentFile::MustExist);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};  // no record: nothing to note
  auto& sent = *opened;
  auto update = sent->prepare(kNoteReceipt);
  if (!update) return std::unexpected(sqlite_error(update.error()));
  update->bind(1, message_id).bind(2, stored_at).bind(5, target);
  if (shown) {
    update->bind(3, shown->at).bind(4, shown->view);
  } else {
    // ?3 stays unbound, which SQLite reads as NULL, and NULLIF turns the empty view into NULL, so
    // both shown columns keep what they hold.
    update->bind(4, std::string_view());
  }
  if (auto done = update->run(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

}  // namespace mox
