#include "commands/messaging/broadcast.hpp"

#include <algorithm>

#include "commands/perches/list.hpp"
#include "commands/messaging/send.hpp"

namespace mox {

BroadcastOutcome broadcast(const Home& home, std::string_view from, std::string_view body) {
  BroadcastOutcome outcome;
  for (const auto& perch : list(home, true, false, false).online) {
    if (perch.id == from) continue;
    auto sent = send(home, perch.id, from, body);
    if (sent) {
      outcome.targets.push_back(BroadcastTarget{*sent, std::nullopt});
    } else {
      outcome.targets.push_back(BroadcastTarget{SendOutcome{perch.id, SendStatus::Queued, false}, sent.error()});
    }
  }
  return outcome;
}

bool reached_everyone(const BroadcastOutcome& outcome) {
  return !outcome.targets.empty() && std::all_of(outcome.targets.begin(), outcome.targets.end(), [](const auto& t) {
    return !t.error && (t.outcome.status == SendStatus::Sent || t.outcome.status == SendStatus::Queued);
  });
}

}  // namespace mox
