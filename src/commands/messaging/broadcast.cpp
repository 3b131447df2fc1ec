#include "commands/messaging/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/perches/list.hpp"
#include "commands/messaging/send.hpp"

namespace mox {
namespace {

// One target's line of the outcome. A send that failed, or threw (a home
// gone wrong), is reported against its target rather than ending the others.
BroadcastTarget send_one(const Home& home, const std::string& target, std::string_view from, std::string_view body) {
  std::expected<SentMessage, std::string> sent;
  try {
    sent = send_message(home, target, from, body);
  } catch (const std::exception& e) {
    sent = std::unexpected("message to " + target + " was not delivered: " + e.what());
  }
  if (sent) return BroadcastTarget{sent->outcome, std::nullopt, sent->message_id};
  return BroadcastTarget{SendOutcome{target, SendStatus::Queued, false}, sent.error(), {}};
}

}  // namespace

BroadcastOutcome broadcast(const Home& home, std::string_view from, std::string_view body) {
  std::vector<std::string> targets;
  for (auto& perch : list(home, true, false, false).online) {
    if (perch.id != from) targets.push_back(std::move(perch.id));
  }
  BroadcastOutcome outcome;
  outcome.targets.resize(targets.size());
  // Each thread takes the next target not yet taken and fills that target's
  // own slot, so no slot is shared and the order is list's.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (auto i = next++; i < targets.size(); i = next++) outcome.targets[i] = send_one(home, targets[i], from, body);
  };
  std::vector<std::thread> threads;
  const auto count = std::min(kBroadcastThreads, targets.size());
  try {
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those running, and this one, do the rest.
  }
  work();
  for (auto& thread : threads) thread.join();  // send_one() lets nothing escape
  return outcome;
}

bool reached_everyone(const BroadcastOutcome& outcome) {
  return !outcome.targets.empty() && std::all_of(outcome.targets.begin(), outcome.targets.end(), [](const auto& t) {
    return !t.error && (t.outcome.status == SendStatus::Sent || t.outcome.status == SendStatus::Queued);
  });
}

}  // namespace mox
