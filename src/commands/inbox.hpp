// Reading a perch's spool: the messages waiting for it, oldest first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "stores/spool.hpp"

namespace mox {

// One pending message as it stands in the spool.
struct InboxMessage {
  std::int64_t id;          // the spool's message number
  std::string from;         // the sender's perch id; empty when there is none
  std::string body;
  std::int64_t created_at;  // seconds since 1970-01-01 00:00:00 UTC
};

// The pending (undelivered, unexpired) messages of perch `id`, oldest first.
// Unless `peek`, they are marked delivered in the same write transaction that
// selects them, so two readers never both take a message. When no pending
// message is left afterwards, `.has-messages` is removed. `id` must be a valid
// perch id (otherwise an error); the spool is opened (and created) in the
// home's moxery. A perch without a directory has no messages, and none is made.
std::expected<std::vector<InboxMessage>, SpoolError> read_inbox(const Home& home, std::string_view id, bool peek);
std::expected<std::vector<InboxMessage>, SpoolError> read_inbox(std::string_view id, bool peek);  // in Home::resolve()

// The JSON form of an inbox, the same for every front end:
// {"perch": id, "messages": [{"id", "from", "body", "created_at"}, ...]}.
nlohmann::ordered_json inbox_json_value(std::string_view id, const std::vector<InboxMessage>& messages);

}  // namespace mox
