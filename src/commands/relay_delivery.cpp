#include "commands/relay_delivery.hpp"

#include "stores/home.hpp"
#include "stores/machine.hpp"
#include "stores/perch.hpp"
#include "stores/registry.hpp"
#include "stores/relayed.hpp"
#include "stores/wire.hpp"

namespace mox {

std::string shown_sender(const RemoteMessage& message) {
  if (message.from.empty()) return {};
  return to_text(RemoteAddress{message.from, message.machine});
}

std::expected<Handover, std::string> hand_over(const RemoteMessage& message) {
  const auto& id = message.to;
  if (!perch_is_online(id) && !path_exists(*perch_dir(id))) return Handover::NoPerch;
  const auto moxery = moxery_dir();
  const auto from = shown_sender(message);

  auto seen = was_relayed(id, message.message_id, moxery);
  if (!seen) return std::unexpected("cannot open the spool of " + id + ": " + seen.error().message);
  if (*seen) return Handover::AlreadyStored;

  // A listener that takes it has it; if the relay dies before recording
  // that, the redelivered copy is heard a second time (it cannot be taken
  // back from a listener), never lost.
  if (auto address = agent_address(id, moxery);
      address && deliver_over_tcp(*address, from, message.body) == TcpDelivery::Delivered) {
    static_cast<void>(mark_relayed(id, message.message_id, moxery));
    return Handover::Stored;
  }
  auto stored = enqueue_relayed(id, from, message.body, message.message_id, moxery);
  if (!stored) return std::unexpected("cannot store a message for " + id + ": " + stored.error().message);
  return *stored ? Handover::Stored : Handover::AlreadyStored;
}

}  // namespace mox
