// `mox send ID@MACHINE`: a message for a perch on another machine, handed to
// JetStream for that machine's relay.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/messaging/send.hpp"
#include "commands/outcomes.hpp"
#include "stores/home.hpp"
#include "stores/machine.hpp"

namespace mox {

// The remote address `target` names, when it is one: a relay is configured,
// no local perch has exactly this id (a local perch whose id holds '@' is
// found first and keeps working), and it reads as ID@MACHINE.
std::optional<RemoteAddress> remote_target(const Home& home, std::string_view target);

// What a send does for a machine that is not on the roster, which no relay
// serves now: a message for it would wait, unseen, until one does.
enum class UnservedMachine { Refuse, Queue };

// Publishes the trimmed body for `target` with a fresh message id, marked
// verified when sender_of() establishes `from` in `home`, and waits for
// JetStream's acknowledgement: then the message is stored by the server and
// the outcome is Queued. EmptyMessage for a blank body. The error says why
// the message was not handed over (an id that is_creatable_perch_id()
// refuses, a sender that refuse_unverified() refuses, no NATS reachable, a
// machine not on the roster unless `unserved` is Queue, a refused publish);
// the message is then not sent. A publish whose answer is lost is tried again
// with the same id, which JetStream stores only once.
std::expected<SendOutcome, std::string> send_remote(const Home& home, const RemoteAddress& target,
                                                    std::string_view from, std::string_view body,
                                                    UnservedMachine unserved = UnservedMachine::Refuse);

// send_remote(), with the id the message went with (make_message_id(),
// which the target's spool keeps) and, when `reply_to` is not empty, the id
// of the message it answers. A message handed over is recorded in the
// sender's own spool when the sender has a perch here, so that `mox sent`
// can tell what the receipts from the other machine say of it.
std::expected<SentMessage, std::string> send_remote_message(const Home& home, const RemoteAddress& target,
                                                            std::string_view from, std::string_view body,
                                                            UnservedMachine unserved, std::string_view reply_to);

}  // namespace mox
