// `mox send`: one message to a perch, over TCP when the perch is a registered
// listener, else into its spool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"

namespace mox {

// NoPerch for an id that names no perch or an offline perch without a
// directory; EmptyMessage for a body of white space only; otherwise the body,
// trimmed, is delivered and the status is Sent when the target was online,
// Queued when it was not. The error is a message that could go neither over
// TCP nor into the spool.
std::expected<SendOutcome, std::string> send(const Home& home, std::string_view target,
                                             std::string_view from, std::string_view body);

// A message as send_message() sent it: the outcome, and the id it went with
// (empty when nothing was sent).
struct SentMessage {
  SendOutcome outcome;
  std::string message_id;
};

// send() with an id of its own (make_message_id()), which the target's spool
// keeps and a listener that reads ids is given; `reply_to`, when not empty,
// names the message this one answers. A message that was sent or queued is
// recorded in the sender's own spool (stores/sent.hpp) when the sender has a
// perch here, so that `mox sent` can tell what became of it.
std::expected<SentMessage, std::string> send_message(const Home& home, std::string_view target,
                                                     std::string_view from, std::string_view body,
                                                     std::string_view reply_to = {});

// The sender's record of a message it sent (stores/sent.hpp), in its own
// perch; a sender without a perch here keeps none. Best effort: the message
// has gone, and a record that cannot be written must not make it look lost.
// `id_kept` is false when the receiving end gave the message an id of its own.
void record_in_sender(const Home& home, std::string_view from, const SentMessage& sent, std::string_view body,
                      std::string_view reply_to, bool id_kept);

// How a listener took a message.
enum class ListenerTook {
  No,          // it did not: the message must go to the spool
  WithIds,     // with its ids
  WithoutIds,  // without them (it does not read ids): it gave it an id of its own
};

// The TCP half of send(): hands the message to the listener that the agent
// registry in `moxery` names for perch `target`, if any, with `ids` when the
// listener reads them (register_id_reader). An entry whose listener's
// process is gone, or whose port another user's process now holds, is
// dropped from the registry.
ListenerTook hand_to_listener(std::string_view target, std::string_view from, std::string_view body,
                              const std::filesystem::path& moxery, const MessageIds& ids);

// hand_to_listener() without ids: true once the listener has kept it.
bool deliver_to_listener(std::string_view target, std::string_view from, std::string_view body,
                         const std::filesystem::path& moxery);

enum class OutgoingProblem {
  BadSender,  // not is_valid_sender()
  TooLong,    // the framed text exceeds what a listener accepts (kMaxFrameBytes)
};

// The rules a message meets before the front ends hand it to send(). A
// larger message is refused here rather than queued: no listener would take
// it, and the spool is no place for one either.
std::optional<OutgoingProblem> check_outgoing(std::string_view from, std::string_view body);

}  // namespace mox
