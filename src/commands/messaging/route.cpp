#include "commands/messaging/route.hpp"

#include "commands/messaging/broadcast.hpp"
#include "commands/relay/remote_send.hpp"

namespace mox {

SendRoute route_of(const Home& home, std::string_view target) {
  if (target == kEveryone) return ToEveryone{};
  if (auto remote = remote_target(home, target)) return *remote;
  return ToPerch{target};
}

}  // namespace mox
