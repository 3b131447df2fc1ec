#include "commands/messaging/send.hpp"

#include "base/utf8.hpp"
#include "commands/perches/whoami.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "stores/wire.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// An address that did not answer belongs to a listener that is gone when its
// process is gone too; a live process may only be slow, so it keeps its entry.
void prune_stale_entry(std::string_view target, const fs::path& moxery) {
  auto pid = agent_pid(target, moxery);
  if (pid && !is_process_alive(*pid)) static_cast<void>(remove_agent(target, moxery));
}

// Over TCP, or else into the spool. Only a message that reached neither is
// an error: reporting it as sent or queued would hide its loss.
std::expected<void, std::string> deliver(const fs::path& moxery, std::string_view target,
                                         const PerchPaths& perch, std::string_view from,
                                         std::string_view body, Sender sender) {
  if (deliver_to_listener(target, from, body, moxery)) return {};
  auto queued = enqueue_message(perch, from, body, sender);
  if (!queued) {
    return std::unexpected("message to " + std::string(target) +
                           " was not delivered: " + queued.error().message);
  }
  return {};
}

}  // namespace

bool deliver_to_listener(std::string_view target, std::string_view from, std::string_view body,
                         const fs::path& moxery) {
  auto address = agent_address(target, moxery);
  if (!address) return false;
  switch (deliver_over_tcp(*address, from, body)) {
    case TcpDelivery::Delivered:
      return true;
    case TcpDelivery::ConnectFailed:
      prune_stale_entry(target, moxery);
      return false;
    case TcpDelivery::ForeignListener:
      // Another user's process holds the port our listener left behind.
      static_cast<void>(remove_agent(target, moxery));
      return false;
    case TcpDelivery::BadAddress:
    case TcpDelivery::WriteFailed:
      return false;
  }
  return false;
}

std::optional<OutgoingProblem> check_outgoing(std::string_view from, std::string_view body) {
  if (!is_valid_sender(from)) return OutgoingProblem::BadSender;
  if (frame_message(from, body).size() > kMaxFrameBytes) return OutgoingProblem::TooLong;
  return std::nullopt;
}

std::expected<SendOutcome, std::string> send(const Home& home, std::string_view target,
                                             std::string_view from, std::string_view body) {
  const SendOutcome no_perch{std::string(target), SendStatus::NoPerch, false};
  auto perch = home.perch(target);
  if (!perch) return no_perch;
  const auto moxery = home.ensure_moxery();
  bool online = perch_dir_is_online(perch->dir);
  if (!online && !path_exists(perch->dir)) return no_perch;
  auto message = trim_unicode_whitespace(body);
  if (message.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
  const auto sender = sender_of(home, from);
  if (auto refused = refuse_unverified(from, sender)) return std::unexpected(*refused);
  if (auto delivered = deliver(moxery, target, *perch, from, message, sender); !delivered) {
    return std::unexpected(delivered.error());
  }
  if (online) return SendOutcome{std::string(target), SendStatus::Sent, false};
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

}  // namespace mox
