#include "commands/inbox.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace mox {

// Ends the transaction with ROLLBACK unless it was committed. Outside the
// anonymous namespace, as InboxTake holds one.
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

namespace {

// Pending as the spool counts it: undelivered, and either never expiring or
// not yet past created_at + ttl_seconds at second ?1. The CASTs turn a value
// stored in another class into text rather than making the row unreadable.
constexpr std::string_view kSelectPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id";
// The same rows as kSelectPending at the same second; inside the write
// transaction no other writer can add or take one in between.
constexpr std::string_view kMarkPending =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCountLeft =
    "SELECT COUNT(*) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// U+FFFD: a text column that holds no valid UTF-8 still yields a message.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

SpoolError spool_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}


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

db::Result<void> run_with(db::Connection& connection, std::string_view sql, std::int64_t value) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->bind(1, value).run();
}

db::Result<std::int64_t> pending_count(db::Connection& connection, std::int64_t now) {
  auto statement = connection.prepare(kCountLeft);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->bind(1, now).step();
  if (!row) return std::unexpected(row.error());
  return *row ? statement->column_int64(0) : 0;
}

void remove_has_messages(const PerchPaths& perch) {
  std::error_code ec;
  std::filesystem::remove(perch.has_messages, ec);
}

// Commits, removing `.has-messages` first when nothing is left pending. The
// marker goes while the write lock is held: a sender's insert cannot commit
// before ours, and it touches the marker again after its insert, so a message
// queued from now on is never left without one.
std::expected<void, SpoolError> commit_and_clear_marker(WriteTransaction& transaction, const PerchPaths& perch,
                                                        bool none_left) {
  if (none_left) remove_has_messages(perch);
  if (auto committed = transaction.commit(); !committed) {
    if (none_left) touch_has_messages(perch);  // nothing was taken after all
    return std::unexpected(spool_error(committed.error()));
  }
  return {};
}

SpoolError invalid_id(std::string_view id) {
  return SpoolError{SpoolError::Source::Io, static_cast<int>(std::errc::invalid_argument),
                    "invalid perch id \"" + std::string(id) + "\""};
}

}  // namespace

struct InboxTake::Lock {
  explicit Lock(db::Connection opened) : connection(std::move(opened)), transaction(connection) {}
  db::Connection connection;
  WriteTransaction transaction;
  std::int64_t now = 0;
};

InboxTake::InboxTake(std::optional<PerchPaths> perch, std::unique_ptr<Lock> lock, std::vector<InboxMessage> messages)
    : perch_(std::move(perch)), lock_(std::move(lock)), messages_(std::move(messages)) {}
InboxTake::InboxTake(InboxTake&&) noexcept = default;
InboxTake& InboxTake::operator=(InboxTake&&) noexcept = default;
InboxTake::~InboxTake() = default;

std::expected<void, SpoolError> InboxTake::commit() {
  if (!lock_) return {};
  auto lock = std::move(lock_);  // one commit; afterwards the take holds nothing
  if (auto marked = run_with(lock->connection, kMarkPending, lock->now); !marked) {
    return std::unexpected(spool_error(marked.error()));
  }
  return commit_and_clear_marker(lock->transaction, *perch_, true);
}

std::expected<InboxTake, SpoolError> take_inbox(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_id(id));
  // Reading must not bring a perch into being: opening a spool would create
  // the directory of a mistyped id.
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return InboxTake(std::nullopt, nullptr, {});

  auto connection = open_spool(*perch);
  if (!connection) return std::unexpected(connection.error());
  auto lock = std::make_unique<InboxTake::Lock>(std::move(*connection));
  lock->now = now_unix_seconds();
  if (auto begun = lock->transaction.begin(); !begun) return std::unexpected(spool_error(begun.error()));
  auto messages = select_pending(lock->connection, lock->now);
  if (!messages) return std::unexpected(spool_error(messages.error()));
  return InboxTake(std::move(*perch), std::move(lock), std::move(*messages));
}

std::expected<std::vector<InboxMessage>, SpoolError> pending_messages(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_id(id));
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return std::vector<InboxMessage>{};
  auto connection = open_spool(*perch);
  if (!connection) return std::unexpected(connection.error());
  auto messages = select_pending(*connection, now_unix_seconds());
  if (!messages) return std::unexpected(spool_error(messages.error()));
  return std::move(*messages);
}

std::expected<std::vector<InboxMessage>, SpoolError> peek_inbox(const Home& home, std::string_view id) {
  auto messages = pending_messages(home, id);
  if (!messages || !messages->empty()) return messages;
  // Looked at again under the write lock: a message may have come meanwhile.
  auto take = take_inbox(home, id);
  if (!take) return std::unexpected(take.error());
  if (take->messages().empty()) {
    if (auto done = take->commit(); !done) return std::unexpected(done.error());
  }
  return messages;
}

std::expected<void, SpoolError> mark_delivered(const Home& home, std::string_view id, std::int64_t message_id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_id(id));
  auto connection = open_spool(*perch, PerchDir::MustExist);
  if (!connection) return std::unexpected(connection.error());
  WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(spool_error(begun.error()));
  if (auto marked = run_with(*connection, kMarkOne, message_id); !marked) {
    return std::unexpected(spool_error(marked.error()));
  }
  auto left = pending_count(*connection, now_unix_seconds());
  if (!left) return std::unexpected(spool_error(left.error()));
  return commit_and_clear_marker(transaction, *perch, *left == 0);
}

nlohmann::ordered_json inbox_json_value(std::string_view id, const std::vector<InboxMessage>& messages) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    list.push_back({{"id", m.id}, {"from", m.from}, {"body", m.body}, {"created_at", m.created_at}});
  }
  return {{"perch", id}, {"messages", std::move(list)}};
}

}  // namespace mox
