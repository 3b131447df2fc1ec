/*
 * Sends one message to one perch and notes it in the sender's record. send_message() checks the
 * target, body and sender, makes the id, and calls deliver(), which tries the registered listener
 * through hand_to_listener() and falls back to the spool. Whether the id survived the trip comes
 * back as a bool and ends up in the record as id_kept, which decides if the message can be traced
 * later. Failed connections also clean the agent registry along the way.
 */
#include "commands/messaging/send.hpp"

#include "base/clock.hpp"
#include "base/message_id.hpp"
#include "base/utf8.hpp"
#include "commands/perches/whoami.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"
#include "stores/registry.hpp"
#include "stores/sent.hpp"
#include "stores/spool.hpp"
#include "stores/wire.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// An address that did not answer belongs to a listener that is gone when its
// process is gone too; a live process may only be slow, so it keeps its entry.
void prune_stale_entry(std::string_view target, const fs::path& moxery) {
  auto pid = agent_pid(target, moxery);
  // Without a known pid the entry stays, since nothing shows that its process has ended.
  if (pid && !is_process_alive(*pid)) static_cast<void>(remove_agent(target, moxery));
}

// Over TCP, or else into the spool; true when the target has the message
// under `ids`. Only a message that reached neither is an error: reporting it
// as sent or queued would hide its loss.
std::expected<bool, std::string> deliver(const fs::path& moxery, std::string_view target,
                                         const PerchPaths& perch, std::string_view from,
                                         std::string_view body, Sender sender, const MessageIds& ids) {
  switch (hand_to_listener(target, from, body, moxery, ids)) {
    case ListenerTook::WithIds: return true;
    // The listener has the message, so it must not be queued as well; false only says that the id
    // was lost.
    case ListenerTook::WithoutIds: return false;
    case ListenerTook::No: break;
  }
  auto queued = enqueue_message(perch, from, body, sender, ids);
  if (!queued) {
    return std::unexpected("message to " + std::string(target) +
                           " was not delivered: " + queued.error().message);
  }
  return true;
}

}  // namespace

void record_in_sender(const Home& home, std::string_view from, const SentMessage& sent, std::string_view body,
                      std::string_view reply_to, bool id_kept) {
  if (from.empty()) return;
  auto perch = home.perch(from);
  if (!perch || !path_exists(perch->dir)) return;
  const SentRecord record{sent.message_id, sent.outcome.target, std::string(body), std::string(reply_to),
                          now_unix_seconds(), std::string(to_string(sent.outcome.status)), id_kept, {}, {}, {}};
  static_cast<void>(record_sent(*perch, record));
}

ListenerTook hand_to_listener(std::string_view target, std::string_view from, std::string_view body,
                              const fs::path& moxery, const MessageIds& ids) {
  auto listener = listener_address(target, moxery);
  if (!listener) return ListenerTook::No;
  // Both conditions are needed: a listener that reads ids, and an id to give it.
  const bool with_ids = listener->reads_ids && !ids.id.empty();
  switch (deliver_over_tcp(listener->address, from, body, with_ids ? ids : MessageIds{})) {
    case TcpDelivery::Delivered:
      // A caller that passed no id has lost none, so that counts as WithIds. An id given to a
      // listener that does not read ids yields WithoutIds.
      return with_ids || ids.id.empty() ? ListenerTook::WithIds : ListenerTook::WithoutIds;
    case TcpDelivery::ConnectFailed:
      prune_stale_entry(target, moxery);
      return ListenerTook::No;
    case TcpDelivery::ForeignListener:
      // Another user's process holds the port our listener left behind.
      static_cast<void>(remove_agent(target, moxery));
      return ListenerTook::No;
    // The registry entry is kept in these two cases; the message merely falls through to the
    // spool.
    case TcpDelivery::BadAddress:
    case TcpDelivery::WriteFailed:
      return ListenerTook::No;
  }
  return ListenerTook::No;
}

bool deliver_to_listener(std::string_view target, std::string_view from, std::string_view body,
                         const fs::path& moxery) {
  return hand_to_listener(target, from, body, moxery, {}) != ListenerTook::No;
}

std::optional<OutgoingProblem> check_outgoing(std::string_view from, std::string_view body) {
  if (!is_valid_sender(from)) return OutgoingProblem::BadSender;
  // The limit applies to the whole frame, sender included, and a frame of exactly kMaxFrameBytes
  // still passes.
  if (frame_message(from, body).size() > kMaxFrameBytes) return OutgoingProblem::TooLong;
  return std::nullopt;
}

std::expected<SendOutcome, std::string> send(const Home& home, std::string_view target,
                                             std::string_view from, std::string_view body) {
  auto sent = send_message(home, target, from, body);
  if (!sent) return std::unexpected(sent.error());
  return std::move(sent->outcome);
}

std::expected<SentMessage, std::string> send_message(const Home& home, std::string_view target,
                                                     std::string_view from, std::string_view body,
                                                     std::string_view reply_to) {
  const SentMessage no_perch{{std::string(target), SendStatus::NoPerch, false}, {}};
  auto perch = home.perch(target);
  if (!perch) return no_perch;
  const auto moxery = home.ensure_moxery();
  bool online = perch_is_online(*perch);
  // An online perch is accepted even without a directory; an offline one needs it, as its spool is
  // the only way left.
  if (!online && !path_exists(perch->dir)) return no_perch;
  auto message = trim_unicode_whitespace(body);
  if (message.empty()) return SentMessage{{std::string(target), SendStatus::EmptyMessage, false}, {}};
  const auto sender = sender_of(home, from);
  // This comes before any delivery, so a refused sender leaves nothing at the target and nothing
  // in the record.
  if (auto refused = refuse_unverified(from, sender)) return std::unexpected(*refused);
  // The status follows the online check made above, not the path taken: if an online target's
  // listener fails and the message lands in the spool, it is still Sent with queued false.
  SentMessage sent{{std::string(target), online ? SendStatus::Sent : SendStatus::Queued, !online}, make_message_id()};
  auto delivered = deliver(moxery, target, *perch, from, message, sender, MessageIds{sent.message_id, reply_to});
  if (!delivered) return std::unexpected(delivered.error());
  // Recorded only after delivery succeeded, with the trimmed text that was actually sent.
  record_in_sender(home, from, sent, message, reply_to, *delivered);
  return sent;
}

}  // namespace mox
