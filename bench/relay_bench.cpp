// A message to a perch on "another machine" (through a local nats-server and
// the relay) beside a local send: median and worst of 200 each; what the
// connection to NATS costs each remote send; and the relay's throughput,
// 1,000 messages published back to back until the last is in the spool.
//
//   mox_relay_bench [path/to/nats-server]
//
// The server runs on a free loopback port with a temporary store. The relay
// runs in this process on a thread, for machine "b"; the sends go to bob@b,
// so each one takes the whole road between machines: publish, JetStream's
// acknowledgement, the relay's fetch, the spool, the relay's acknowledgement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/message_id.hpp"
#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/relay.hpp"
#include "commands/relay/remote_message.hpp"
#include "commands/relay/roster.hpp"
#include "commands/relay/remote_send.hpp"
#include "commands/messaging/send.hpp"
#include "nats/client.hpp"
#include "nats_bench.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using mox::bench::Clock;
using mox::bench::report;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 200;
constexpr int kBurst = 1000;

std::int64_t pending(const char* id) {
  auto n = mox::count_pending(id, mox::moxery_dir());
  return n ? *n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : "/usr/sbin/nats-server";
  const auto dir = fs::temp_directory_path() / ("mox-relay-bench-" + std::to_string(mox::platform::current_process_id()));
  fs::create_directories(dir / "home" / "moxery" / "bob");
  auto child = mox::bench::start_nats_server(server, dir);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }

  std::vector<Clock::duration> local, acknowledged, stored;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    static_cast<void>(mox::send("bob", "alice", "hello"));
    local.push_back(Clock::now() - start);
  }

  const auto home = mox::Home::resolve();
  auto config = mox::relay_config();
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    static_cast<void>(mox::run_relay(home, *config, {}, [&] { return stop.load(); }, [](std::string_view) {}));
  });
  // A send refuses a machine that is not on the roster: the relay puts it
  // there as it starts.
  auto on_roster = [] {
    auto rosters = mox::machines();
    return rosters && std::ranges::any_of(*rosters, [](const auto& r) { return r.machine == "b"; });
  };
  while (!on_roster()) std::this_thread::sleep_for(10ms);

  std::vector<Clock::duration> connects;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    static_cast<void>(mox::nats::Connection::connect(config->nats));
    connects.push_back(Clock::now() - start);
  }

  const auto target = *mox::parse_remote_address("bob@b");
  for (int i = 0; i < kRounds; ++i) {
    const auto before = pending("bob");
    auto start = Clock::now();
    static_cast<void>(mox::send_remote(home, target, "alice", "hello"));
    acknowledged.push_back(Clock::now() - start);
    while (pending("bob") == before) std::this_thread::sleep_for(100us);
    stored.push_back(Clock::now() - start);
  }

  // Throughput: one connection publishes, as a relay or a busy sender would.
  auto connection = mox::nats::Connection::connect(config->nats);
  const auto burst_start = Clock::now();
  const auto before = pending("bob");
  for (int i = 0; i < kBurst; ++i) {
    mox::RemoteMessage m{mox::make_message_id(), "bob", "alice", "a", "hello", false};
    static_cast<void>(connection->publish(mox::message_subject(config->stream, "b", "a"), mox::encode(m), m.message_id));
  }
  const auto published = Clock::now() - burst_start;
  while (pending("bob") < before + kBurst) std::this_thread::sleep_for(1ms);
  const auto drained = Clock::now() - burst_start;
  stop = true;
  relay.join();

  report("local send (spool)", local);
  report("remote send: publish to JetStream's ack", acknowledged);
  report("remote send: publish to stored in the spool", stored);
  report("NATS connect (part of each remote send)", connects);
  std::printf("%-44s %8.0f messages/s published, %8.0f messages/s stored\n", "relay throughput (1,000 at once)",
              kBurst / std::chrono::duration<double>(published).count(),
              kBurst / std::chrono::duration<double>(drained).count());

  mox::platform::terminate_process(child->pid());
  static_cast<void>(child->drain_and_wait());
  fs::remove_all(dir);
  return 0;
}
