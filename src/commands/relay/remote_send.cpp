/*
 * Sends one message to a perch on another machine through JetStream. remote_target decides whether
 * a target is remote at all; send_remote_message then checks the address, body and sender,
 * connects, makes sure of the stream, consults the roster unless told to queue, and publishes. The
 * local checks come first, so a bad address, a blank body or a refused sender never opens a
 * connection. A message is recorded in the sender's spool only after the publish has succeeded.
 */
#include "commands/relay/remote_send.hpp"

#include "base/message_id.hpp"
#include "base/utf8.hpp"
#include "commands/perches/whoami.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/remote_message.hpp"
#include "commands/relay/roster.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

// Total tries, the first included; they follow one another without a pause.
constexpr int kPublishAttempts = 3;

// A directory alone is enough, so mail for an offline local perch whose id holds '@' stays on this
// machine. An id for which `home` gives no perch is not local.
bool is_local_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  return perch && (perch_is_online(*perch) || path_exists(perch->dir));
}

// Why no message should go to `machine` now: no relay serves it. The error,
// when the roster cannot be read, is the caller's too.
std::expected<std::optional<std::string>, std::string> unserved(nats::Connection& connection, std::string_view stream,
                                                                std::string_view machine) {
  auto rosters = read_rosters(connection, stream);
  if (!rosters) return std::unexpected(rosters.error());
  std::string served;
  // Finding the machine ends the search; otherwise the names gathered make up the error, so
  // rosters for a and b yield "machines with a relay: a, b".
  for (const auto& roster : *rosters) {
    if (roster.machine == machine) return std::nullopt;
    served += (served.empty() ? "" : ", ") + roster.machine;
  }
  return "no relay serves machine " + std::string(machine) + " (" +
         (served.empty() ? std::string("no relay is running") : "machines with a relay: " + served) +
         "); --queue-anyway queues it for when one runs";
}

}  // namespace

std::optional<RemoteAddress> remote_target(const Home& home, std::string_view target) {
  if (!relay_configured() || is_local_perch(home, target)) return std::nullopt;
  return parse_remote_address(target);
}

std::expected<SendOutcome, std::string> send_remote(const Home& home, const RemoteAddress& target,
                                                    std::string_view from, std::string_view body,
                                                    UnservedMachine unserved_machine) {
  auto sent = send_remote_message(home, target, from, body, unserved_machine, {});
  if (!sent) return std::unexpected(sent.error());
  return std::move(sent->outcome);
}

std::expected<SentMessage, std::string> send_remote_message(const Home& home, const RemoteAddress& target,
                                                            std::string_view from, std::string_view body,
                                                            UnservedMachine unserved_machine, std::string_view reply_to) {
  const auto shown = to_text(target);
  if (!is_creatable_perch_id(target.id) || !is_valid_machine_name(target.machine)) {
    return std::unexpected("message to " + shown + " was not sent: " + std::string(kCreatablePerchIdRule));
  }
  auto message = trim_unicode_whitespace(body);
  // A blank body is an outcome, not an error, and is reported before the sender is examined.
  if (message.empty()) return SentMessage{{shown, SendStatus::EmptyMessage, false}, {}};

  const auto sender = sender_of(home, from);
  if (auto refused = refuse_unverified(from, sender)) return std::unexpected(*refused);

  auto config = relay_config();
  if (!config) return std::unexpected(config.error());
  const auto not_sent = [&shown](const std::string& why) { return std::unexpected("message to " + shown + " was not sent: " + why); };
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return not_sent(connection.error());
  if (auto stream = connection->ensure_stream(message_stream(config->stream)); !stream) return not_sent(stream.error());
  // Queue skips the roster altogether, so an unreadable roster cannot stop such a send.
  if (unserved_machine == UnservedMachine::Refuse) {
    auto why = unserved(*connection, config->stream, target.machine);
    if (!why) return not_sent(why.error());
    if (*why) return not_sent(**why);
  }

  // The id is made once, before the loop, so that each try carries the same id and payload; a new
  // id per try would let a lost acknowledgement store the message twice.
  RemoteMessage remote{make_message_id(),       target.id, std::string(from), config->machine, std::string(message),
                       false, sender == Sender::Verified, std::string(reply_to)};
  const auto payload = encode(remote);
  const auto subject = message_subject(config->stream, target.machine, config->machine);
  std::string last_error;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    auto published = connection->publish(subject, payload, remote.message_id);
    if (published) {
      SentMessage sent{{shown, SendStatus::Queued, true}, remote.message_id};
      record_in_sender(home, from, sent, message, reply_to, true);
      return sent;
    }
    // Only the last failure is reported when the tries run out.
    last_error = published.error();
  }
  return not_sent(last_error);
}

}  // namespace mox
