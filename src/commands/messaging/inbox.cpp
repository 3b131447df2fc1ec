#include "commands/messaging/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/clock.hpp"
#include "commands/messaging/message_text.hpp"
#include "platform/file_lock.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/sent.hpp"

namespace mox {
namespace {

// The body of message `message_id` as this perch knows it: one its spool
// (`connection`) received, else one it sent.
std::optional<std::string> answered_body(db::Connection& connection, const PerchPaths& perch,
                                         std::string_view message_id) {
  if (auto received = PendingMessages::select_id(connection, message_id)) {
    if (auto row = received->next(); row && *row) return received->body();
  }
  auto record = open_sent(perch, SentFile::MustExist);
  if (!record || !*record) return std::nullopt;
  if (auto sent = find_sent(**record, message_id); sent && *sent) return std::move((*sent)->body);
  return std::nullopt;
}

constexpr std::size_t kReserved = 1024;

// At most this much of an answered message is quoted after "re:".
constexpr std::size_t kReWords = 8;

// The message of `pending`'s current row, with the first words of the
// message it answers when this spool holds that one.
InboxMessage read_message(db::Connection& connection, const PerchPaths& perch, const PendingMessages& row) {
  InboxMessage message{row.id(), row.from(), row.body(), row.created_at(), row.sender(), row.message_id(),
                       row.reply_to(), {}, row.delivered(), row.delivered_at(), row.shown_by()};
  if (!message.reply_to.empty()) {
    if (auto answered = answered_body(connection, perch, message.reply_to)) {
      message.re = first_words(*answered, kReWords);
    }
  }
  return message;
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
    return std::unexpected(sqlite_error(committed.error()));
  }
  return {};
}

// The perch of a reading, or nothing for one without a directory. Reading
// must not bring a perch into being: opening a spool would create the
// directory of a mistyped id.
std::expected<std::optional<PerchPaths>, SpoolError> existing_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_perch_id(id));
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return std::nullopt;
  return perch;
}

}  // namespace

// As long as a sender may wait for the spool's write lock.
constexpr std::chrono::milliseconds kReaderWait{5000};

struct InboxReading::Spool {
  std::optional<platform::FileLock> reading;  // no other reader takes the same messages meanwhile
  db::Connection connection;
  std::int64_t now = 0;
  std::optional<PendingMessages> rows;  // while the reading lasts
};

InboxReading::InboxReading(std::optional<PerchPaths> perch, std::unique_ptr<Spool> spool)
    : perch_(std::move(perch)), spool_(std::move(spool)) {}
InboxReading::InboxReading(InboxReading&&) noexcept = default;
InboxReading& InboxReading::operator=(InboxReading&&) noexcept = default;
InboxReading::~InboxReading() = default;

std::expected<void, SpoolError> InboxReading::step() {
  auto& rows = spool_->rows;
  auto row = rows->next();
  if (!row) return std::unexpected(row.error());
  at_end_ = !*row;
  if (at_end_) rows.reset();  // the read transaction ends here
  ahead_ = true;
  return {};
}

std::expected<bool, SpoolError> InboxReading::take_row() {
  if (!spool_ || (!ahead_ && at_end_)) return false;
  if (!ahead_) {
    if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
  }
  ahead_ = false;
  return !at_end_;
}

std::expected<InboxMessage*, SpoolError> InboxReading::next() {
  auto row = take_row();
  if (!row) return std::unexpected(row.error());
  if (!*row) return nullptr;
  message_ = read_message(spool_->connection, *perch_, *spool_->rows);
  last_given_ = message_.id;
  return &message_;
}

std::expected<std::int64_t, SpoolError> InboxReading::count_rest() {
  for (std::int64_t count = 0;; ++count) {
    auto row = take_row();
    if (!row) return std::unexpected(row.error());
    if (!*row) return count;
  }
}

std::expected<void, SpoolError> InboxReading::commit(std::string_view view) { return commit_up_to(last_given_, view); }

std::expected<void, SpoolError> InboxReading::commit_up_to(std::int64_t last, std::string_view view) {
  if (!spool_ || !spool_->reading) return {};  // nothing to mark, or not ours to mark
  auto spool = std::move(spool_);  // one commit; afterwards the reading holds nothing
  spool->rows.reset();             // a reading not read to its end ends here
  db::WriteTransaction transaction(spool->connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(sqlite_error(begun.error()));
  if (last != 0) {
    auto marked = mark_delivered_up_to(spool->connection, spool->now, last, Showing{now_unix_seconds(), view});
    if (!marked) return std::unexpected(marked.error());
  }
  // Looked at again: a message may have come since the reading.
  auto left = any_pending_after(spool->connection, spool->now, last);
  if (!left) return std::unexpected(left.error());
  auto committed = commit_and_clear_marker(transaction, *perch_, !*left);
  if (committed) mark_seen(*perch_);  // reading its mail, the agent was seen
  return committed;
}

std::expected<InboxReading, SpoolError> read_inbox(const Home& home, std::string_view id, ReadersLock lock) {
  auto perch = existing_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return InboxReading(std::nullopt, nullptr);

  // The spool first: opening it refuses a perch that is not ours before the
  // lock's file is made there.
  auto connection = open_spool(**perch);
  if (!connection) return std::unexpected(connection.error());
  std::optional<platform::FileLock> readers;
  if (lock == ReadersLock::Take) {
    auto taken = platform::FileLock::take((*perch)->reading, kReaderWait);
    if (!taken) {
      return std::unexpected(SpoolError{SpoolError::Source::Io, 0, "cannot take the readers' lock: " + taken.error()});
    }
    readers.emplace(std::move(*taken));
  }
  auto spool = std::make_unique<InboxReading::Spool>(std::move(readers), std::move(*connection), now_unix_seconds());
  auto rows = PendingMessages::select(spool->connection, spool->now);
  if (!rows) return std::unexpected(rows.error());
  spool->rows.emplace(std::move(*rows));
  InboxReading inbox(std::move(*perch), std::move(spool));
  // The first row is stepped to at once, to tell whether there is any.
  if (auto stepped = inbox.step(); !stepped) return std::unexpected(stepped.error());
  inbox.found_none_ = inbox.at_end_;
  return inbox;
}

namespace {

// The messages while they fit `limits`; the first one is taken whatever its
// size, so that no message is too large to be read. Once one does not fit,
// it and all later ones remain, and are only counted. The reading is read to
// its end, which ends its read transaction.
std::expected<InboxBatch, SpoolError> read_batch(InboxReading& reading, const InboxLimits& limits) {
  InboxBatch batch;
  // Room for a thousand at once: growing one at a time moves every message
  // read so far again and again, a cost a full inbox would feel. The memory
  // is only touched as messages come.
  if (!reading.found_none()) batch.messages.reserve(std::min<std::size_t>(limits.count, kReserved));
  std::size_t text_bytes = 0;
  while (batch.messages.size() < limits.count) {
    auto message = reading.next();
    if (!message) return std::unexpected(message.error());
    if (!*message) return batch;
    const auto size = (*message)->body.size();
    if (!batch.messages.empty() && text_bytes + size > limits.text_bytes) {
      batch.remaining = 1;
      break;
    }
    text_bytes += size;
    batch.messages.push_back(std::move(**message));
  }
  auto rest = reading.count_rest();
  if (!rest) return std::unexpected(rest.error());
  batch.remaining += *rest;
  return batch;
}

}  // namespace

InboxTake::InboxTake(InboxReading reading, InboxBatch batch) : reading_(std::move(reading)), batch_(std::move(batch)) {}
InboxTake::InboxTake(InboxTake&&) noexcept = default;
InboxTake& InboxTake::operator=(InboxTake&&) noexcept = default;
InboxTake::~InboxTake() = default;

void InboxTake::leave_pending_after(std::size_t count) {
  if (count >= batch_.messages.size()) return;
  batch_.remaining += static_cast<std::int64_t>(batch_.messages.size() - count);
  batch_.messages.resize(count);
}

std::expected<void, SpoolError> InboxTake::commit(std::string_view view) {
  return reading_.commit_up_to(batch_.messages.empty() ? 0 : batch_.messages.back().id, view);
}

std::expected<InboxTake, SpoolError> take_inbox(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto reading = read_inbox(home, id);
  if (!reading) return std::unexpected(reading.error());
  auto batch = read_batch(*reading, limits);
  if (!batch) return std::unexpected(batch.error());
  return InboxTake(std::move(*reading), std::move(*batch));
}

namespace {

// The pending messages that fit `limits`, left pending and read without the
// readers' lock.
std::expected<InboxBatch, SpoolError> read_pending(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto reading = read_inbox(home, id, ReadersLock::Leave);
  if (!reading) return std::unexpected(reading.error());
  return read_batch(*reading, limits);
}

}  // namespace

std::expected<std::vector<InboxMessage>, SpoolError> pending_messages(const Home& home, std::string_view id) {
  auto batch = read_pending(home, id, InboxLimits{});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->messages);
}

std::expected<InboxBatch, SpoolError> peek_inbox(const Home& home, std::string_view id, const InboxLimits& limits) {
  auto batch = read_pending(home, id, limits);
  if (!batch || !batch->messages.empty()) return batch;
  // Looked at again by commit(), under the write lock: a message may have
  // come meanwhile.
  auto take = take_inbox(home, id);
  if (!take) return std::unexpected(take.error());
  if (take->messages().empty()) {
    if (auto done = take->commit({}); !done) return std::unexpected(done.error());
  }
  return batch;
}

std::expected<void, SpoolError> mark_delivered(const Home& home, std::string_view id, std::int64_t message_id,
                                               std::string_view view) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected(invalid_perch_id(id));
  auto connection = open_spool(*perch, PerchDir::MustExist);
  if (!connection) return std::unexpected(connection.error());
  db::WriteTransaction transaction(*connection);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(sqlite_error(begun.error()));
  const Showing shown{now_unix_seconds(), view};
  if (auto marked = mark_message_delivered(*connection, message_id, shown); !marked) {
    return std::unexpected(marked.error());
  }
  auto left = count_pending(*connection, now_unix_seconds());
  if (!left) return std::unexpected(left.error());
  return commit_and_clear_marker(transaction, *perch, *left == 0);
}

std::expected<std::vector<InboxMessage>, SpoolError> delivered_messages(const Home& home, std::string_view id) {
  auto perch = existing_perch(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return std::vector<InboxMessage>{};
  auto connection = open_spool(**perch);
  if (!connection) return std::unexpected(connection.error());
  auto rows = PendingMessages::select_kept(*connection, now_unix_seconds());
  if (!rows) return std::unexpected(rows.error());
  std::vector<InboxMessage> messages;
  for (;;) {
    auto row = rows->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    if (rows->delivered()) messages.push_back(read_message(*connection, **perch, *rows));
  }
}

nlohmann::ordered_json message_json_value(const InboxMessage& m) {
  nlohmann::ordered_json value = {{"id", m.id}};
  value["message_id"] = m.message_id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(m.message_id);
  value["from"] = m.from;
  value["body"] = m.body;
  value["created_at"] = m.created_at;
  value["sender_verified"] = m.sender == Sender::Verified;
  if (!m.reply_to.empty()) {
    value["reply_to"] = m.reply_to;
    if (!m.re.empty()) value["re"] = m.re;
  }
  if (m.delivered) {
    value["delivered_at"] = m.delivered_at ? nlohmann::ordered_json(*m.delivered_at) : nlohmann::ordered_json();
    value["shown_by"] = m.shown_by.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(m.shown_by);
  }
  return value;
}

nlohmann::ordered_json inbox_json_value(std::string_view id, const std::vector<InboxMessage>& messages) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : messages) list.push_back(message_json_value(m));
  return {{"perch", id}, {"messages", std::move(list)}};
}

}  // namespace mox
