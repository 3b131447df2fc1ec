#include "commands/inbox.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace mox {
namespace {

// Pending as the spool counts it: undelivered, and either never expiring or
// not yet past created_at + ttl_seconds at second ?1. The CASTs turn a value
// stored in another class into text rather than making the row unreadable.
constexpr std::string_view kSelectPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id";
// The rows of kSelectPending at the same second up to message ?2, the last
// one taken; inside the write transaction no other writer can add or take one
// in between.
constexpr std::string_view kMarkDelivered =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND id <= ?2";

// U+FFFD: a text column that holds no valid UTF-8 still yields a message.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

SpoolError spool_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

// The pending messages, oldest first, while they fit `limits`; the first one
// is taken whatever its size, so that no message is too large to be read.
// Once one does not fit, it and all later ones remain.
db::Result<InboxBatch> select_pending(db::Connection& connection, std::int64_t now, const InboxLimits& limits) {
  auto statement = connection.prepare(kSelectPending);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, now);
  InboxBatch batch{{}, 0};
  std::size_t text_bytes = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return batch;
    if (batch.remaining == 0 && batch.messages.size() < limits.count) {
      InboxMessage message{
          statement->column_int64(0),
          statement->column_text(1).value_or(std::string(kReplacement)),
          statement->column_text(2).value_or(std::string(kReplacement)),
          statement->column_int64(3),
      };
      const bool fits = batch.messages.empty() || text_bytes + message.body.size() <= limits.text_bytes;
      if (fits) {
        text_bytes += message.body.size();
        batch.messages.push_back(std::move(message));
        continue;
      }
    }
    ++batch.remaining;
  }
}

db::Result<void> mark_delivered(db::Connection& connection, std::int64_t now, std::int64_t last_id) {
  auto statement = connection.prepare(kMarkDelivered);
  if (!statement) return std::unexpected(statement.error());
  return statement->bind(1, now).bind(2, last_id).run();
}

void remove_has_messages(const PerchPaths& perch) {
  std::error_code ec;
  std::filesystem::remove(perch.has_messages, ec);
}

}  // namespace

std::expected<InboxBatch, SpoolError> take_inbox(const Home& home, std::string_view id, bool peek,
                                                 const InboxLimits& limits) {
  auto perch = home.perch(id);
  if (!perch) {
    return std::unexpected(SpoolError{SpoolError::Source::Io,
                                      static_cast<int>(std::errc::invalid_argument),
                                      "invalid perch id \"" + std::string(id) + "\""});
  }
  // Reading must not bring a perch into being: opening a spool would create
  // the directory of a mistyped id.
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return InboxBatch{{}, 0};

  auto connection = open_spool(*perch);
  if (!connection) return std::unexpected(connection.error());
  const auto now = now_unix_seconds();

  db::WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(spool_error(begun.error()));
  auto batch = select_pending(*connection, now, limits);
  if (!batch) return std::unexpected(spool_error(batch.error()));
  if (!peek && !batch->messages.empty()) {
    if (auto marked = mark_delivered(*connection, now, batch->messages.back().id); !marked) {
      return std::unexpected(spool_error(marked.error()));
    }
  }
  // The marker goes while the write lock is held: a sender's insert cannot
  // commit before ours, and it touches the marker again after its insert, so
  // a message queued from now on is never left without one.
  const bool none_left = peek ? batch->messages.empty() : batch->remaining == 0;
  if (none_left) remove_has_messages(*perch);
  if (auto committed = transaction.commit(); !committed) {
    if (none_left) touch_has_messages(*perch);  // nothing was taken after all
    return std::unexpected(spool_error(committed.error()));
  }
  return std::move(*batch);
}

std::expected<std::vector<InboxMessage>, SpoolError> read_inbox(const Home& home, std::string_view id, bool peek) {
  auto batch = take_inbox(home, id, peek, InboxLimits{});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->messages);
}

std::expected<std::vector<InboxMessage>, SpoolError> read_inbox(std::string_view id, bool peek) {
  return read_inbox(Home::resolve(), id, peek);
}

nlohmann::ordered_json inbox_json_value(std::string_view id, const std::vector<InboxMessage>& messages) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    list.push_back({{"id", m.id}, {"from", m.from}, {"body", m.body}, {"created_at", m.created_at}});
  }
  return {{"perch", id}, {"messages", std::move(list)}};
}

}  // namespace mox
