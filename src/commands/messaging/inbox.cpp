#include "commands/messaging/inbox.hpp"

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
constexpr std::string_view kMarkTaken =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND id <= ?2";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCountLeft =
    "SELECT COUNT(*) FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// U+FFFD: a text column that holds no valid UTF-8 still yields a message.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

SpoolError spool_error(const db::Error& error) {
  return SpoolError{SpoolError::Source::Sqlite, error.code, error.message};
}

// The pending messages, oldest first, while they fit `limits`; the first one
// is taken whatever its size, so that no message is too large to be read.
// Once one does not fit, it and all later ones remain, and are only counted.
db::Result<InboxBatch> select_pending(db::Connection& connection, std::int64_t now, const InboxLimits& limits) {
  auto statement = connection.prepare(kSelectPending);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, now);
  InboxBatch batch;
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
      if (batch.messages.empty() || text_bytes + message.body.size() <= limits.text_bytes) {
        text_bytes += message.body.size();
        batch.messages.push_back(std::move(message));
        continue;
      }
    }
    ++batch.remaining;
  }
}

db::Result<void> run_with(db::Connection& connection, std::string_view sql, std::int64_t first,
                          std::optional<std::int64_t> second = std::nullopt) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, first);
  if (second) statement->bind(2, *second);
  return statement->run();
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
std::expected<void, SpoolError> commit_and_clear_marker(db::WriteTransaction& transaction, const PerchPaths& perch,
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

// The perch of a reading, or nothing for one without a directory. Reading
// must not bring a perch into being: opening a spool would create the
// directory of a mistyped id.
std::expected<std::optional<PerchPaths>, SpoolError> existing_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_id(id));
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return std::nullopt;
  return perch;
}

std::expected<InboxBatch, SpoolError> read_pending(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto perch = existing_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return InboxBatch{};
  auto connection = open_spool(**perch);
  if (!connection) return std::unexpected(connection.error());
  auto batch = select_pending(*connection, now_unix_seconds(), limits);
  if (!batch) return std::unexpected(spool_error(batch.error()));
  return std::move(*batch);
}

}  // namespace

struct InboxTake::Lock {
  explicit Lock(db::Connection opened) : connection(std::move(opened)), transaction(connection) {}
  db::Connection connection;
  db::WriteTransaction transaction;
  std::int64_t now = 0;
};

InboxTake::InboxTake(std::optional<PerchPaths> perch, std::unique_ptr<Lock> lock, InboxBatch batch)
    : perch_(std::move(perch)), lock_(std::move(lock)), batch_(std::move(batch)) {}
InboxTake::InboxTake(InboxTake&&) noexcept = default;
InboxTake& InboxTake::operator=(InboxTake&&) noexcept = default;
InboxTake::~InboxTake() = default;

void InboxTake::leave_pending_after(std::size_t count) {
  if (count >= batch_.messages.size()) return;
  batch_.remaining += static_cast<std::int64_t>(batch_.messages.size() - count);
  batch_.messages.resize(count);
}

std::expected<void, SpoolError> InboxTake::commit() {
  if (!lock_) return {};
  auto lock = std::move(lock_);  // one commit; afterwards the take holds nothing
  if (!batch_.messages.empty()) {
    auto marked = run_with(lock->connection, kMarkTaken, lock->now, batch_.messages.back().id);
    if (!marked) return std::unexpected(spool_error(marked.error()));
  }
  return commit_and_clear_marker(lock->transaction, *perch_, batch_.remaining == 0);
}

std::expected<InboxTake, SpoolError> take_inbox(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto perch = existing_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return InboxTake(std::nullopt, nullptr, {});

  auto connection = open_spool(**perch);
  if (!connection) return std::unexpected(connection.error());
  auto lock = std::make_unique<InboxTake::Lock>(std::move(*connection));
  lock->now = now_unix_seconds();
  if (auto begun = lock->transaction.begin(); !begun) return std::unexpected(spool_error(begun.error()));
  auto batch = select_pending(lock->connection, lock->now, limits);
  if (!batch) return std::unexpected(spool_error(batch.error()));
  return InboxTake(std::move(*perch), std::move(lock), std::move(*batch));
}

std::expected<std::vector<InboxMessage>, SpoolError> pending_messages(const Home& home, std::string_view id) {
  auto batch = read_pending(home, id, InboxLimits{});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->messages);
}

std::expected<InboxBatch, SpoolError> peek_inbox(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto batch = read_pending(home, id, limits);
  if (!batch || !batch->messages.empty()) return batch;
  // Looked at again under the write lock: a message may have come meanwhile.
  auto take = take_inbox(home, id);
  if (!take) return std::unexpected(take.error());
  if (take->messages().empty()) {
    if (auto done = take->commit(); !done) return std::unexpected(done.error());
  }
  return batch;
}

std::expected<void, SpoolError> mark_delivered(const Home& home, std::string_view id, std::int64_t message_id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_id(id));
  auto connection = open_spool(*perch, PerchDir::MustExist);
  if (!connection) return std::unexpected(connection.error());
  db::WriteTransaction transaction(*connection);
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
