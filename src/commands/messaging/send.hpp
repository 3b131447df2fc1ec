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

namespace mox {

// NoPerch for an id that names no perch or an offline perch without a
// directory; EmptyMessage for a body of white space only; otherwise the body,
// trimmed, is delivered and the status is Sent when the target was online,
// Queued when it was not. The error is a message that could go neither over
// TCP nor into the spool.
std::expected<SendOutcome, std::string> send(const Home& home, std::string_view target,
                                             std::string_view from, std::string_view body);

// The TCP half of send(): hands the message to the listener that the agent
// registry in `moxery` names for perch `target`, if any. True once that
// listener has kept it; false when the message must go to the spool instead.
// An entry whose listener's process is gone, or whose port another user's
// process now holds, is dropped from the registry.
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
