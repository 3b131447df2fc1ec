/*
 * Counts the rows a perch keeps past the age and count limits and, when asked, deletes them. Both
 * public calls go through look_at() and differ only in its `trim` flag, so the report and the
 * removal select rows by the same SQL. The spool is handled first and the sent records after it,
 * each in its own transaction: an error in the second leaves the first already trimmed.
 */
#include "stores/history.hpp"

#include <string>

#include "stores/sent.hpp"

namespace mox {
namespace {

// The delivered messages past the limits at ?1: delivered (or, for rows
// delivered before that time was kept, made) more than ?2 seconds before, or
// older than the ?3 newest delivered ones.
constexpr std::string_view kDeliveredPast =
    "FROM messages WHERE delivered <> 0 AND (COALESCE(delivered_at, created_at) < ?1 - ?2 OR id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?3))";
// Takes the same three parameters as kDeliveredPast, so run_on() can bind either. Either limit
// alone is enough: with ?1 = 3,000,000 and ?2 = 2,592,000, a record made at 407,999 goes and one
// at 408,000 stays, unless 1,000 newer ones push it out. The rowid settles the order within one
// second.
constexpr std::string_view kSentPast =
    "FROM sent WHERE created_at < ?1 - ?2 OR rowid NOT IN (SELECT rowid FROM sent ORDER BY created_at DESC, "
    "rowid DESC LIMIT ?3)";

// Joins `head` to the shared FROM clause and runs it with one step. COUNT(*) yields a row holding
// the number; DELETE yields no row, which gives 0.
std::expected<std::int64_t, SpoolError> run_on(db::Connection& connection, std::string_view head,
                                               std::string_view rows, std::int64_t now) {
  auto statement = connection.prepare(std::string(head).append(rows));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  statement->bind(1, now).bind(2, kHistorySeconds).bind(3, kHistoryCount);
  auto row = statement->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

// The rows of `rows` past the limits in `connection`; with `trim`, removed
// in the same write transaction.
std::expected<std::int64_t, SpoolError> past_limits(db::Connection& connection, std::string_view rows,
                                                    std::int64_t now, bool trim) {
  if (!trim) return run_on(connection, "SELECT COUNT(*) ", rows, now);
  // Begun before the count, so that no other writer can change the rows between count and delete
  // and the number returned is the number removed. Returning before commit() drops the deletion.
  db::WriteTransaction transaction(connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(sqlite_error(begun.error()));
  auto count = run_on(connection, "SELECT COUNT(*) ", rows, now);
  if (!count || *count == 0) return count;
  if (auto done = run_on(connection, "DELETE ", rows, now); !done) return std::unexpected(done.error());
  if (auto committed = transaction.commit(); !committed) return std::unexpected(sqlite_error(committed.error()));
  return count;
}

std::expected<HistoryExcess, SpoolError> look_at(const PerchPaths& perch, std::int64_t now, bool trim) {
  auto spool = open_spool(perch, PerchDir::MustExist);
  if (!spool) return std::unexpected(spool.error());
  HistoryExcess excess;
  auto delivered = past_limits(*spool, kDeliveredPast, now, trim);
  if (!delivered) return std::unexpected(delivered.error());
  excess.delivered = *delivered;
  auto sent = open_sent(perch, SentFile::MustExist);
  if (!sent) return std::unexpected(sent.error());
  // Without a file of sent records, the count stays 0 and this is no error.
  if (*sent) {
    auto records = past_limits(**sent, kSentPast, now, trim);
    if (!records) return std::unexpected(records.error());
    excess.sent = *records;
  }
  return excess;
}

}  // namespace

std::expected<HistoryExcess, SpoolError> history_excess(const PerchPaths& perch, std::int64_t now) {
  return look_at(perch, now, false);
}

std::expected<HistoryExcess, SpoolError> trim_history(const PerchPaths& perch, std::int64_t now) {
  return look_at(perch, now, true);
}

}  // namespace mox
