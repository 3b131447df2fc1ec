/*
 * Sorts the text of a send target into one of three routes: the two broadcast words are tested
 * first, then a remote address, and whatever remains, valid or not, becomes ToPerch.
 */
#include "commands/messaging/route.hpp"

#include "commands/messaging/broadcast.hpp"
#include "commands/relay/remote_broadcast.hpp"
#include "commands/relay/remote_send.hpp"
#include "stores/perch_paths.hpp"

namespace mox {

bool is_addressable_target(std::string_view target) {
  return target == kEveryone || target == kEveryMachine || is_creatable_perch_id(target);
}

SendRoute route_of(const Home& home, std::string_view target) {
  if (target == kEveryone) return ToEveryone{};
  if (target == kEveryMachine) return ToEveryone{true};
  if (auto remote = remote_target(home, target)) return *remote;
  return ToPerch{target};
}

}  // namespace mox
