// `mox sent`: what became of the messages a perch sent, read from its own
// record (stores/sent.hpp), from the spools of the local targets, and from
// the receipts that came back from other machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "stores/sent.hpp"

namespace mox {

// The furthest a message has come, each state known only once it is true:
//   queued, sent  the send's outcome, and nothing known since;
//   stored        another machine's relay has stored it for its perch;
//   shown         a view wrote it to the target's agent and flushed it
//                 (the target's spool marks it delivered only then);
//   answered      a message that names it as what it answers has been sent.
// A message that a listener took without its id (an older listener) stays
// at its outcome: nothing can be learnt of it.
struct Receipt {
  SentRecord sent;
  std::string state;
  std::optional<std::int64_t> stored_at;
  std::optional<std::int64_t> shown_at;
  std::string shown_by;  // the view ("recv", "listen", "hook", "hook wait", "mcp inbox")
  std::optional<std::int64_t> answered_at;
  std::string answer_id;
  std::string answered_by;
};

// How many of the newest messages `mox sent` shows unless told otherwise.
inline constexpr std::size_t kDefaultReceipts = 20;

// The receipts of perch `id`'s newest `limit` messages, newest first. The
// error: an invalid id, a perch without a directory, or a spool that cannot
// be read.
std::expected<std::vector<Receipt>, std::string> sent_receipts(const Home& home, std::string_view id,
                                                               std::size_t limit = kDefaultReceipts);

// {"perch": id, "messages": [{"message_id", "target", "body", "reply_to",
// "sent_at", "status", "state", "stored_at", "shown_at", "shown_by",
// "answered_at", "answer_id", "answered_by"}, ...]}, the unknown ones null.
nlohmann::ordered_json receipts_json_value(std::string_view id, const std::vector<Receipt>& receipts);

}  // namespace mox
