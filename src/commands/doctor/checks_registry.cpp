// The doctor's check of the agent registry: is every registered agent's
// process alive, and does its address accept a connection?
#include <chrono>
#include <cstdint>
#include <string>

#include "base/socket_address.hpp"
#include "commands/doctor/doctor.hpp"
#include "platform/net.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/registry.hpp"

namespace mox {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

// Whether a TCP connection to `address` is established within the probe's
// time limit; it is closed at once, nothing sent. An address that does not
// parse is probed as 127.0.0.1:0, which never connects.
bool reachable(std::string_view address) {
  auto target = parse_socket_address(address).value_or(SocketAddress{SocketAddress::Family::V4, {127, 0, 0, 1}, 0, 0});
  return platform::TcpStream::connect(target, kProbeTimeout).has_value();
}

}  // namespace

CheckResult check_registry(const Home& home, bool fix) {
  auto moxery = home.ensure_moxery();
  // A file that cannot be opened, or is no database, is broken: listen and
  // send cannot use it.
  auto listing = list_agents(moxery);
  if (!listing) return {"registry", "cannot open registry: " + listing.error().message, CheckStatus::Fail};
  switch (listing->found) {
    case AgentListing::Found::NoFile:
      return {"registry", "no registry database (normal if never used TCP)", CheckStatus::Pass};
    case AgentListing::Found::NoTable:
      return {"registry", "empty registry (no agents table)", CheckStatus::Pass};
    case AgentListing::Found::Entries:
      break;
  }
  const auto& agents = listing->agents;
  if (agents.empty()) return {"registry", "no entries", CheckStatus::Pass};

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const auto& agent : agents) {
    bool alive = is_process_alive(agent.pid);
    bool answers = reachable(agent.address);  // probed even when the process is dead
    ++(alive && answers ? healthy : stale);
  }
  if (stale == 0) return {"registry", std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass};
  auto detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (!fix) return {"registry", detail, CheckStatus::Warn};
  sweep_dead_agents(moxery);  // on its own connection; a failure reads as cleaned
  return {"registry", detail + " -- cleaned", CheckStatus::Warn};
}

}  // namespace mox
