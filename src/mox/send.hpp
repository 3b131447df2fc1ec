// `mox send`: one message to a perch, over TCP when the perch is a registered
// listener, else into its spool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mox {

// NoPerch for an id that names no perch or an offline perch without a
// directory; EmptyMessage for a body of white space only; otherwise the body,
// trimmed, is delivered and the status is Sent when the target was online,
// Queued when it was not. The error is a message that could go neither over
// TCP nor into the spool.
std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from,
                                             std::string_view body);

}  // namespace mox
