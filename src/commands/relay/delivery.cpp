#include "commands/relay/delivery.hpp"

#include "commands/messaging/broadcast.hpp"
#include "commands/messaging/send.hpp"
#include "commands/perches/list.hpp"
#include "stores/machine.hpp"
#include "stores/perch.hpp"
#include "stores/relayed.hpp"

namespace mox {

std::string shown_sender(const RemoteMessage& message) {
  if (message.from.empty()) return {};
  return to_text(RemoteAddress{message.from, message.machine});
}

namespace {

std::expected<Handover, std::string> hand_over_to_everyone(const Home& home, const RemoteMessage& message) {
  auto copy = message;
  for (auto& perch : list(home, true, false, false).online) {
    copy.to = std::move(perch.id);
    auto handed = hand_over(home, copy);
    if (!handed) return handed;
  }
  return Handover::Stored;
}

}  // namespace

std::expected<Handover, std::string> hand_over(const Home& home, const RemoteMessage& message) {
  if (message.to == kEveryone) return hand_over_to_everyone(home, message);
  const auto& id = message.to;
  auto perch = home.perch(id);
  if (!perch || (!perch_is_online(*perch) && !path_exists(perch->dir))) return Handover::NoPerch;
  const auto moxery = home.ensure_moxery();
  const auto from = shown_sender(message);

  auto seen = was_relayed(id, message.message_id, moxery);
  if (!seen) return std::unexpected("cannot open the spool of " + id + ": " + seen.error().message);
  if (*seen) return Handover::AlreadyStored;

  // A listener that took it has kept it in the spool; if the relay dies
  // before recording that, the redelivered copy is heard a second time (it
  // cannot be taken back from a listener), never lost.
  // The message keeps its sender's id on this machine too (given to a
  // listener that reads ids, else kept beside it in the spool).
  const MessageIds ids{message.message_id, message.reply_to};
  if (hand_to_listener(id, from, message.body, moxery, ids) != ListenerTook::No) {
    static_cast<void>(mark_relayed(id, message.message_id, moxery));
    return Handover::Stored;
  }
  const auto sender = message.verified ? Sender::Verified : Sender::Claimed;
  auto stored = enqueue_relayed(id, from, message.body, message.message_id, sender, moxery, message.reply_to);
  if (!stored) return std::unexpected("cannot store a message for " + id + ": " + stored.error().message);
  return *stored ? Handover::Stored : Handover::AlreadyStored;
}

}  // namespace mox
