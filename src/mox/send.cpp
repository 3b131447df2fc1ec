#include "mox/send.hpp"

#include "common/moxery.hpp"
#include "common/perch.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// An address that did not answer belongs to a listener that is gone when its
// process is gone too; a live process may only be slow, so it keeps its entry.
void prune_stale_entry(std::string_view target, const fs::path& moxery) {
  auto pid = agent_pid(target, moxery);
  if (pid && !is_process_alive(*pid)) static_cast<void>(remove_agent(target, moxery));
}

bool delivered_over_tcp(std::string_view target, std::string_view from, std::string_view body,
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

// Over TCP, or else into the spool. Only a message that reached neither is
// an error: reporting it as sent or queued would hide its loss.
std::expected<void, std::string> deliver(std::string_view target, std::string_view from,
                                         std::string_view body) {
  auto moxery = moxery_dir();
  if (delivered_over_tcp(target, from, body, moxery)) return {};
  auto queued = enqueue_message(target, from, body, moxery);
  if (!queued) {
    return std::unexpected("message to " + std::string(target) +
                           " was not delivered: " + queued.error().message);
  }
  return {};
}

}  // namespace

std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from,
                                             std::string_view body) {
  const SendOutcome no_perch{std::string(target), SendStatus::NoPerch, false};
  if (!is_valid_perch_id(target)) return no_perch;
  bool online = perch_is_online(target);
  if (!online && !path_exists(*perch_dir(target))) return no_perch;
  auto message = trim_unicode_whitespace(body);
  if (message.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
  if (auto delivered = deliver(target, from, message); !delivered) return std::unexpected(delivered.error());
  if (online) return SendOutcome{std::string(target), SendStatus::Sent, false};
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

}  // namespace mox
