// `mox thread ID`: the conversation a message belongs to, gathered from the
// spools of this home's perches.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"

namespace mox {

// One message of a conversation: as its target's spool holds it (or, when
// that spool does not, as its sender's record of it has it), and whom it
// went to.
struct ThreadMessage {
  InboxMessage message;
  std::string to;  // the target's perch id (ID@MACHINE for another machine's)
};

// Every message that the message `message_id` is joined to by replies (what
// it answers, what answers it, and so on both ways), oldest first, read from
// every perch spool of the home that this user can read: the messages each
// received and the record of those each sent. Empty when no spool knows the
// id. The error: `message_id` is no message id.
std::expected<std::vector<ThreadMessage>, std::string> conversation(const Home& home, std::string_view message_id);

// {"message_id": id, "messages": [message_json_value with "to", ...]}.
nlohmann::ordered_json thread_json_value(std::string_view message_id, const std::vector<ThreadMessage>& messages);

}  // namespace mox
