#include "commands/messaging/thread.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/clock.hpp"
#include "base/message_id.hpp"
#include "commands/messaging/message_text.hpp"
#include "stores/file_io.hpp"
#include "stores/perch.hpp"
#include "stores/sent.hpp"

namespace mox {
namespace {

// The messages of the home by id. A message that both its target's spool and
// its sender's record hold is the target's copy, which says how it was shown.
using Messages = std::map<std::string, ThreadMessage, std::less<>>;

void add_received(Messages& all, db::Connection& spool, const std::string& perch) {
  auto rows = PendingMessages::select_kept(spool, now_unix_seconds());
  if (!rows) return;
  for (auto row = rows->next(); row && *row; row = rows->next()) {
    auto id = rows->message_id();
    if (id.empty()) continue;
    InboxMessage message{rows->id(), rows->from(), rows->body(), rows->created_at(), rows->sender(), id,
                         rows->reply_to(), {}, rows->delivered(), rows->delivered_at(), rows->shown_by()};
    all.insert_or_assign(std::move(id), ThreadMessage{std::move(message), perch});
  }
}

void add_sent(Messages& all, db::Connection& sent, const std::string& perch) {
  auto records = recent_sent(sent, static_cast<std::size_t>(-1));
  if (!records) return;
  for (auto& record : *records) {
    if (all.contains(record.message_id)) continue;
    InboxMessage message{0, perch, std::move(record.body), record.created_at, Sender::Verified, record.message_id,
                         std::move(record.reply_to), {}, false, {}, {}};
    all.emplace(record.message_id, ThreadMessage{std::move(message), std::move(record.target)});
  }
}

// Every message with an id that the readable spools (and records of sent
// messages) of the home hold.
Messages gather(const Home& home) {
  Messages all;
  auto dirs = list_subdirectories(home.ensure_moxery());
  if (!dirs) return all;
  for (const auto& dir : *dirs) {
    const auto id = path_to_text(dir.filename());
    auto perch = home.perch(id);
    // A name that does not survive the trip to text names another directory.
    if (!perch || perch->dir.filename() != dir.filename()) continue;
    auto spool = open_spool(*perch, PerchDir::MustExist);
    if (!spool) continue;  // another user's perch, or no spool: not ours to read
    add_received(all, *spool, id);
    if (auto sent = open_sent(*perch, SentFile::MustExist); sent && *sent) add_sent(all, **sent, id);
  }
  return all;
}

// The ids joined to `start` by replies, both ways.
std::set<std::string, std::less<>> joined_to(const Messages& all, std::string_view start) {
  std::multimap<std::string, std::string, std::less<>> answers;  // answered id -> answering id
  for (const auto& [id, m] : all) {
    if (!m.message.reply_to.empty()) answers.emplace(m.message.reply_to, id);
  }
  std::set<std::string, std::less<>> seen{std::string(start)};
  std::vector<std::string> todo{std::string(start)};
  while (!todo.empty()) {
    const auto id = std::move(todo.back());
    todo.pop_back();
    auto visit = [&](const std::string& next) {
      if (seen.insert(next).second) todo.push_back(next);
    };
    if (auto it = all.find(id); it != all.end() && !it->second.message.reply_to.empty()) {
      visit(it->second.message.reply_to);
    }
    for (auto [it, end] = answers.equal_range(id); it != end; ++it) visit(it->second);
  }
  return seen;
}

// The first words of each answered message that the conversation holds.
void quote_answered(std::vector<ThreadMessage>& messages, const Messages& all) {
  constexpr std::size_t kReWords = 8;
  for (auto& m : messages) {
    if (m.message.reply_to.empty()) continue;
    if (auto it = all.find(m.message.reply_to); it != all.end()) {
      m.message.re = first_words(it->second.message.body, kReWords);
    }
  }
}

}  // namespace

std::expected<std::vector<ThreadMessage>, std::string> conversation(const Home& home, std::string_view message_id) {
  if (!is_message_id(message_id)) {
    return std::unexpected("\"" + std::string(message_id) + "\" is no message id (1 to 64 letters, digits, - or _)");
  }
  const auto all = gather(home);
  std::vector<ThreadMessage> messages;
  if (!all.contains(message_id)) return messages;
  for (const auto& id : joined_to(all, message_id)) {
    if (auto it = all.find(id); it != all.end()) messages.push_back(it->second);
  }
  // Ids made here sort by the millisecond; created_at orders the others.
  std::sort(messages.begin(), messages.end(), [](const ThreadMessage& a, const ThreadMessage& b) {
    if (a.message.created_at != b.message.created_at) return a.message.created_at < b.message.created_at;
    return a.message.message_id < b.message.message_id;
  });
  quote_answered(messages, all);
  return messages;
}

nlohmann::ordered_json thread_json_value(std::string_view message_id, const std::vector<ThreadMessage>& messages) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    auto value = message_json_value(m.message);
    value["to"] = m.to;
    list.push_back(std::move(value));
  }
  return {{"message_id", message_id}, {"messages", std::move(list)}};
}

}  // namespace mox
