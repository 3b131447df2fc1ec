// The doctor's check of the agent registry: is every registered agent's
// process alive, and does its address accept a connection?
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/socket_address.hpp"
#include "commands/doctor/doctor.hpp"
#include "platform/net.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/registry.hpp"
#include "stores/sqlite.hpp"

namespace mox {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};

struct Agent {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

// Every readable row of the agents table, or the error when the listing
// cannot be prepared (no table, not a database, locked). Unreadable rows are
// skipped; a failing step ends the listing with the rows read so far.
db::Result<std::vector<Agent>> read_agents(db::Connection& registry) {
  auto listing = registry.prepare("SELECT id, address, pid FROM agents");
  if (!listing) return std::unexpected(listing.error());
  std::vector<Agent> agents;
  for (auto row = listing->step(); row && *row; row = listing->step()) {
    auto id = listing->column_text(0);
    auto address = listing->column_text(1);
    auto pid = db::column_u32(*listing, 2);
    if (id && address && pid) agents.push_back({std::move(*id), std::move(*address), *pid});
  }
  return agents;
}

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
  auto file = home.registry();
  if (!path_exists(file)) return {"registry", "no registry database (normal if never used TCP)", CheckStatus::Pass};
  // Opened directly: a look must not add the tables or the journal mode that
  // open_registry would.
  auto registry = db::Connection::open(file);
  if (!registry) return {"registry", "cannot open registry: " + registry.error().message, CheckStatus::Fail};
  auto agents = read_agents(*registry);
  if (!agents) {
    // A file that is no database is as broken as one that cannot be opened:
    // listen and send cannot use it.
    if (is_not_a_database(agents.error())) {
      return {"registry", "cannot open registry: " + agents.error().message, CheckStatus::Fail};
    }
    return {"registry", "empty registry (no agents table)", CheckStatus::Pass};
  }
  if (agents->empty()) return {"registry", "no entries", CheckStatus::Pass};

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const auto& agent : *agents) {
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
