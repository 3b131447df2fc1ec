// Waiting for mail: the bounded wait of `recv --wait` and the MCP `inbox`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"

namespace mox {

// The longest wait a caller may ask for: an agent that waits holds its turn.
inline constexpr std::chrono::seconds kMaxMailWait{300};

// Waits until perch `id` has a pending message, or `limit` passes; true when
// one is pending. It sleeps on a watch of the perch's `.has-messages` marker,
// which every store of a message (a sender's, a listener's) writes after its
// commit, and looks at the spool once a second all the same, for a change the
// system missed or a message stored by other means. A perch without a directory has
// no mail: the wait returns false at once. `cancelled`, when given, is asked
// about every 100 ms; once it says true the wait returns false.
bool wait_for_mail(const Home& home, std::string_view id, std::chrono::milliseconds limit,
                   const std::function<bool()>& cancelled = {});

// take_inbox, read_inbox (or, to leave the messages pending, peek_inbox);
// when it finds nothing, again as soon as mail arrives, until `wait` has
// passed (a message another reader takes first does not end the wait). An empty result after
// the wait is no error. No lock on the spool is held while waiting. A wait
// that `cancelled` calls off (see wait_for_mail) ends with one last look.
std::expected<InboxTake, SpoolError> take_inbox_within(const Home& home, std::string_view id,
                                                       const InboxLimits& limits, std::chrono::milliseconds wait,
                                                       const std::function<bool()>& cancelled = {});
std::expected<InboxReading, SpoolError> read_inbox_within(const Home& home, std::string_view id,
                                                         std::chrono::milliseconds wait,
                                                         const std::function<bool()>& cancelled = {});
std::expected<InboxBatch, SpoolError> peek_inbox_within(const Home& home, std::string_view id,
                                                        const InboxLimits& limits, std::chrono::milliseconds wait,
                                                        const std::function<bool()>& cancelled = {});

}  // namespace mox
