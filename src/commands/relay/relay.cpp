#include "commands/relay/relay.hpp"

#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "commands/messaging/broadcast.hpp"
#include "commands/messaging/message_text.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/delivery.hpp"
#include "commands/relay/remote_message.hpp"
#include "commands/relay/roster.hpp"
#include "stores/file_io.hpp"
#include "stores/machine.hpp"
#include "stores/perch.hpp"
#include "stores/relayed.hpp"
#include "stores/sent.hpp"

namespace mox {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A message not acknowledged within this time comes back, to this relay or
// to its next run.
constexpr auto kAckWait = 30s;
// A message that could not be stored, or answered, is tried again after this.
constexpr auto kRetryDelay = 5s;
constexpr int kBatch = 64;
// How often the perches' spools are looked through for relayed messages
// shown since, whose receipts are owed: each look opens every spool.
constexpr auto kReceiptInterval = 5s;

// "not delivered" notices come from this sender on the answering machine.
constexpr std::string_view kNoticeSender = "mox";

class Relay {
 public:
  Relay(Home home, const RelayConfig& config, nats::Connection connection, nats::PullConsumer consumer,
        nats::KeyValue roster, const RelayReport& report)
      : home_(std::move(home)),
        config_(config),
        connection_(std::move(connection)),
        consumer_(std::move(consumer)),
        roster_(std::move(roster)),
        report_(report) {}

  // Whether any message came.
  std::expected<bool, std::string> take(std::chrono::milliseconds wait) {
    auto deliveries = consumer_.fetch(kBatch, wait);
    if (!deliveries) return std::unexpected(deliveries.error());
    for (auto& delivery : *deliveries) handle(delivery);
    return !deliveries->empty();
  }

  void publish_roster() {
    if (auto put = roster_.put(config_.machine, encode(local_roster(home_, config_.machine))); !put) {
      report_("cannot publish the roster: " + put.error());
    }
  }

  void withdraw_roster() { static_cast<void>(roster_.remove(config_.machine)); }

 private:
  void handle(nats::Delivery& delivery) {
    auto message = parse_message(delivery.payload());
    if (!message) {
      report_("refused message #" + std::to_string(delivery.stream_sequence()) + ": " + message.error());
      delivery.term();
      return;
    }
    // Only a server without per-machine permissions lets a machine publish
    // on another's subject; such a message says nothing true of its sender.
    if (auto machines = machines_of(delivery.subject()); !machines || machines->from != message->machine) {
      report_("refused message #" + std::to_string(delivery.stream_sequence()) + ": it claims machine " +
              display_text(message->machine) + " but came on " + display_text(delivery.subject()));
      delivery.term();
      return;
    }
    if (auto valid = check_message(*message); !valid) {
      report_("refused message #" + std::to_string(delivery.stream_sequence()) + ": " + valid.error());
      // Its fields are not to be trusted as a target: the notice names none.
      if (!answer(*message, "a message of yours was refused by machine " + config_.machine + ": " + valid.error())) {
        delivery.nak(kRetryDelay);
        return;
      }
      delivery.term();
      return;
    }
    if (message->receipt) {
      take_receipt(*message);
      acknowledge(delivery, *message);
      return;
    }
    auto handed = hand_over(home_, *message);
    if (!handed) {
      report_(handed.error() + " (tried again later)");
      delivery.nak(kRetryDelay);
      return;
    }
    if (*handed == Handover::NoPerch && !answer_not_delivered(*message)) {
      delivery.nak(kRetryDelay);
      return;
    }
    if (*handed == Handover::Stored) send_receipt(*message, RemoteReceipt{message->message_id, now_unix_seconds()});
    acknowledge(delivery, *message);
  }

 public:
  // Tells the senders' machines which of the messages relayed here have
  // been shown since: one receipt each, once.
  void send_shown_receipts() {
    auto perches = list_subdirectories(home_.ensure_moxery());
    if (!perches) return;
    for (const auto& dir : *perches) {
      const auto id = path_to_text(dir.filename());
      auto shown = shown_unreported(id, home_.moxery());
      if (!shown) continue;
      for (const auto& s : *shown) {
        auto sender = parse_remote_address(s.from);
        if (!sender) continue;
        RemoteMessage about{s.message_id, id, sender->id, sender->machine, {}, false};
        const RemoteReceipt receipt{s.message_id, s.stored_at, s.shown_at, s.shown_by};
        if (send_receipt(about, receipt)) static_cast<void>(mark_reported(id, s.message_id, home_.moxery()));
      }
    }
  }

 private:
  void acknowledge(nats::Delivery& delivery, const RemoteMessage& message) {
    if (auto acked = delivery.ack(); !acked) {
      report_("cannot acknowledge message " + message.message_id + " (it comes again): " + acked.error());
    }
  }

  // A receipt from the machine of a message's target: the record of the
  // message that was sent to that target from perch `message.to` here.
  void take_receipt(const RemoteMessage& message) {
    const auto& receipt = *message.receipt;
    auto perch = home_.perch(message.to);
    if (!perch || !path_exists(perch->dir)) return;
    std::optional<Showing> shown;
    if (receipt.shown_at) shown = Showing{*receipt.shown_at, receipt.shown_by};
    const auto target = to_text(RemoteAddress{message.from, message.machine});
    if (auto noted = note_receipt(*perch, receipt.of, target, receipt.stored_at, shown); !noted) {
      report_("cannot note the receipt of message " + receipt.of + ": " + noted.error().message);
    }
  }

  // Sends `receipt` of `message` (a message from another machine to a perch
  // here) to its sender's machine; whether it went. A message with no sender
  // to tell, or to every perch, gets none. A receipt that does not go only
  // leaves its sender knowing less; the message itself is stored.
  bool send_receipt(const RemoteMessage& message, const RemoteReceipt& receipt) {
    if (!can_answer(message) || message.to == kEveryone) return true;
    const auto kind = receipt.shown_at ? "s" : "r";
    RemoteMessage answer{(kind + message.message_id).substr(0, 64), message.from, message.to, config_.machine,
                         "receipt", true};
    answer.receipt = receipt;
    auto published = connection_.publish(message_subject(config_.stream, message.machine, config_.machine),
                                         encode(answer), answer.message_id);
    if (!published) report_("cannot send the receipt of message " + message.message_id + ": " + published.error());
    return published.has_value();
  }

  // Whether the message is dealt with: answered, or one that cannot be.
  bool answer_not_delivered(const RemoteMessage& message) {
    const auto target = to_text(RemoteAddress{message.to, config_.machine});
    return answer(message, "not delivered to " + target + ": there is no perch " + message.to + " on " +
                               config_.machine);
  }

  // Tells the sender of `message` what became of it, with its text; whether
  // that is dealt with: answered, or a message that cannot be.
  bool answer(const RemoteMessage& message, const std::string& what) {
    if (!can_answer(message)) {
      report_("message " + message.message_id + " dropped (" + what + "), and no sender to tell");
      return true;
    }
    const auto body = trim_unicode_whitespace(message.body);
    RemoteMessage notice{notice_id(message.message_id),
                         message.from,
                         std::string(kNoticeSender),
                         config_.machine,
                         what + (body.empty() ? std::string(".") : ". The message was:\n" + std::string(body)),
                         true};
    auto published = connection_.publish(message_subject(config_.stream, message.machine, config_.machine),
                                         encode(notice),
                                         notice.message_id);
    if (!published) {
      report_("cannot answer message " + message.message_id + " (tried again later): " + published.error());
      return false;
    }
    return true;
  }

  // Derived from the message's own id, so that answering a redelivered
  // message again is taken by JetStream as the same notice.
  static std::string notice_id(const std::string& message_id) { return ("n" + message_id).substr(0, 64); }

  const Home home_;
  const RelayConfig& config_;
  nats::Connection connection_;
  nats::PullConsumer consumer_;
  nats::KeyValue roster_;
  const RelayReport& report_;
};

std::expected<Relay, std::string> start(const Home& home, const RelayConfig& config, const RelayOptions& options,
                                        const RelayReport& report) {
  auto settings = config.nats;
  settings.keep_reconnecting = !options.once;
  auto connection = nats::Connection::connect(settings);
  if (!connection) return std::unexpected(connection.error());
  if (auto stream = connection->ensure_stream(message_stream(config.stream)); !stream) {
    return std::unexpected(stream.error());
  }
  auto consumer = connection->pull_consumer(config.stream, messages_for(config.stream, config.machine),
                                            relay_consumer(config.machine), kAckWait);
  if (!consumer) return std::unexpected(consumer.error());
  auto roster = connection->key_value(roster_bucket(config.stream), options.roster_ttl);
  if (!roster) return std::unexpected(roster.error());
  return Relay(home, config, std::move(*connection), std::move(*consumer), std::move(*roster), report);
}

}  // namespace

std::expected<void, std::string> run_relay(const Home& home, const RelayConfig& config, const RelayOptions& options,
                                           const std::function<bool()>& should_stop, const RelayReport& report) {
  auto relay = start(home, config, options, report);
  if (!relay) return std::unexpected(relay.error());
  relay->publish_roster();
  if (options.once) {
    for (;;) {
      auto took = relay->take(500ms);
      if (!took) return std::unexpected(took.error());
      if (!*took) break;
    }
    relay->send_shown_receipts();
    return {};
  }

  const auto refresh = std::max<Clock::duration>(options.roster_ttl / 3, 1s);
  auto next_roster = Clock::now() + refresh;
  auto next_receipts = Clock::now();
  std::optional<Relay> current(std::move(*relay));
  while (!should_stop()) {
    if (auto took = current->take(1s); !took) {
      report("cannot take messages (trying again): " + took.error());
      std::this_thread::sleep_for(1s);
      // A connection may have failed for good (the NATS helper gone, say):
      // a fresh start replaces it. While the servers are away the start
      // fails, and the connection in hand goes on reconnecting.
      if (auto fresh = start(home, config, options, report)) {
        current.reset();
        current.emplace(std::move(*fresh));
        next_roster = Clock::now();
      }
    }
    if (Clock::now() >= next_receipts) {
      current->send_shown_receipts();
      next_receipts = Clock::now() + kReceiptInterval;
    }
    if (Clock::now() >= next_roster) {
      current->publish_roster();
      next_roster = Clock::now() + refresh;
    }
  }
  current->withdraw_roster();
  return {};
}

}  // namespace mox
