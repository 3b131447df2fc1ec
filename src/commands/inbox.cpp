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
// The same rows as kSelectPending at the same second; inside the write
// transaction no other writer can add or take one in between.
constexpr std::string_view kMarkDelivered =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// U+FFFD: a text column that holds no valid UTF-8 still yields a message.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

SpoolError spool_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

// Ends the transaction with ROLLBACK unless it was committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(db::Connection& connection) : connection_(connection) {}
  ~WriteTransaction() {
    if (open_) (void)connection_.execute("ROLLBACK");
  }
  db::Result<void> begin() {
    auto begun = connection_.execute("BEGIN IMMEDIATE");
    open_ = begun.has_value();
    return begun;
  }
  db::Result<void> commit() {
    auto committed = connection_.execute("COMMIT");
    if (committed) open_ = false;
    return committed;
  }

 private:
  db::Connection& connection_;
  bool open_ = false;
};

db::Result<std::vector<InboxMessage>> select_pending(db::Connection& connection, std::int64_t now) {
  auto statement = connection.prepare(kSelectPending);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, now);
  std::vector<InboxMessage> messages;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(InboxMessage{
        statement->column_int64(0),
        statement->column_text(1).value_or(std::string(kReplacement)),
        statement->column_text(2).value_or(std::string(kReplacement)),
        statement->column_int64(3),
    });
  }
}

db::Result<void> mark_delivered(db::Connection& connection, std::int64_t now) {
  auto statement = connection.prepare(kMarkDelivered);
  if (!statement) return std::unexpected(statement.error());
  return statement->bind(1, now).run();
}

void remove_has_messages(const PerchPaths& perch) {
  std::error_code ec;
  std::filesystem::remove(perch.has_messages, ec);
}

}  // namespace

std::expected<std::vector<InboxMessage>, SpoolError> read_inbox(const Home& home, std::string_view id,
                                                                bool peek) {
  auto perch = home.perch(id);
  if (!perch) {
    return std::unexpected(SpoolError{SpoolError::Source::Io,
                                      static_cast<int>(std::errc::invalid_argument),
                                      "invalid perch id \"" + std::string(id) + "\""});
  }
  // Reading must not bring a perch into being: opening a spool would create
  // the directory of a mistyped id.
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return std::vector<InboxMessage>{};

  auto connection = open_spool(*perch);
  if (!connection) return std::unexpected(connection.error());
  const auto now = now_unix_seconds();

  WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(spool_error(begun.error()));
  auto messages = select_pending(*connection, now);
  if (!messages) return std::unexpected(spool_error(messages.error()));
  if (!peek) {
    if (auto marked = mark_delivered(*connection, now); !marked) {
      return std::unexpected(spool_error(marked.error()));
    }
  }
  // The marker goes while the write lock is held: a sender's insert cannot
  // commit before ours, and it touches the marker again after its insert, so
  // a message queued from now on is never left without one.
  const bool none_left = peek ? messages->empty() : true;
  if (none_left) remove_has_messages(*perch);
  if (auto committed = transaction.commit(); !committed) {
    if (none_left) touch_has_messages(*perch);  // nothing was taken after all
    return std::unexpected(spool_error(committed.error()));
  }
  return std::move(*messages);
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
