/*
 * Sends one text to the perches of this home and, when asked, on to the other machines of the
 * roster through JetStream. The local broadcast runs first, and the remote half appends its target
 * lines to the same outcome. A relay that cannot be used therefore adds one error line and leaves
 * the local results as they were.
 */
#include "commands/relay/remote_broadcast.hpp"

#include <string>

#include "base/message_id.hpp"
#include "base/utf8.hpp"
#include "commands/messaging/broadcast.hpp"
#include "commands/perches/whoami.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/remote_message.hpp"
#include "commands/relay/roster.hpp"

namespace mox {
namespace {

// The status is Queued here as well; what sets a failure apart is the false flag, true after a
// publish, and the error text.
BroadcastTarget failed(std::string target, std::string error) {
  return BroadcastTarget{SendOutcome{std::move(target), SendStatus::Queued, false}, std::move(error)};
}

// One target line for each other machine on the roster.
void publish_to_machines(BroadcastOutcome& outcome, std::string_view from, Sender sender, std::string_view body) {
  // Tested before the configuration is read, so a refused sender opens no connection.
  if (auto refused = refuse_unverified(from, sender)) {
    return outcome.targets.push_back(failed(std::string(kEveryMachine), *refused));
  }
  auto config = relay_config();
  if (!config) return outcome.targets.push_back(failed(std::string(kEveryMachine), config.error()));
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return outcome.targets.push_back(failed(std::string(kEveryMachine), connection.error()));
  auto rosters = read_rosters(*connection, config->stream);
  if (!rosters) return outcome.targets.push_back(failed(std::string(kEveryMachine), rosters.error()));
  const auto message = std::string(trim_unicode_whitespace(body));
  for (const auto& roster : *rosters) {
    // broadcast() has already served this machine; a copy through the relay would reach its
    // perches twice.
    if (roster.machine == config->machine) continue;
    auto target = std::string(kEveryone) + "@" + roster.machine;
    // Each machine's copy gets an id of its own. JetStream drops a repeated id within its
    // duplicate window, so one id shared by two machines could lose the second copy.
    RemoteMessage remote{make_message_id(), std::string(kEveryone), std::string(from), config->machine, message,
                         false,            sender == Sender::Verified};
    auto published = connection->publish(message_subject(config->stream, roster.machine, config->machine),
                                         encode(remote), remote.message_id);
    if (published) {
      outcome.targets.push_back(BroadcastTarget{SendOutcome{target, SendStatus::Queued, true}, std::nullopt});
    } else {
      // The loop goes on after a failed publish, so one machine's error does not keep the text
      // from the rest.
      outcome.targets.push_back(failed(target, "message to " + target + " was not sent: " + published.error()));
    }
  }
}

}  // namespace

BroadcastOutcome broadcast_to(const Home& home, const ToEveryone& to, std::string_view from, std::string_view body) {
  auto outcome = broadcast(home, from, body);
  if (to.every_machine) publish_to_machines(outcome, from, sender_of(home, from), body);
  return outcome;
}

}  // namespace mox
