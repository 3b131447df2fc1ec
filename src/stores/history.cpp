#include "stores/history.hpp"

#include <string>

namespace mox {
namespace {

// The delivered messages past the limits at ?1: delivered (or, for rows
// delivered before that time was kept, made) more than ?2 seconds before, or
// older than the ?3 newest delivered ones.
constexpr std::string_view kDeliveredPast =
    "FROM messages WHERE delivered <> 0 AND (COALESCE(delivered_at, created_at) < ?1 - ?2 OR id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?3))";
constexpr std::string_view kSentPast =
    "FROM sent WHERE created_at < ?1 - ?2 OR rowid NOT IN (SELECT rowid FROM sent ORDER BY created_at DESC, "
    "rowid DESC LIMIT ?3)";

std::expected<std::int64_t, SpoolError> run_on(db::Connection& spool, std::string_view head, std::string_view rows,
                                               std::int64_t now) {
  auto statement = spool.prepare(std::string(head).append(rows));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  statement->bind(1, now).bind(2, kHistorySeconds).bind(3, kHistoryCount);
  auto row = statement->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

}  // namespace

std::expected<HistoryExcess, SpoolError> history_excess(db::Connection& spool, std::int64_t now) {
  auto delivered = run_on(spool, "SELECT COUNT(*) ", kDeliveredPast, now);
  if (!delivered) return std::unexpected(delivered.error());
  auto sent = run_on(spool, "SELECT COUNT(*) ", kSentPast, now);
  if (!sent) return std::unexpected(sent.error());
  return HistoryExcess{*delivered, *sent};
}

std::expected<HistoryExcess, SpoolError> trim_history(db::Connection& spool, std::int64_t now) {
  db::WriteTransaction transaction(spool);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(sqlite_error(begun.error()));
  auto excess = history_excess(spool, now);
  if (!excess) return excess;
  if (excess->any()) {
    for (auto rows : {kDeliveredPast, kSentPast}) {
      if (auto done = run_on(spool, "DELETE ", rows, now); !done) return std::unexpected(done.error());
    }
  }
  if (auto committed = transaction.commit(); !committed) return std::unexpected(sqlite_error(committed.error()));
  return excess;
}

}  // namespace mox
