// The relay between machines under faults: the receiving relay killed with
// SIGKILL at random moments, and the NATS server killed and restarted, while
// a sender runs. Every message whose send said "queued" must arrive in the
// spool exactly once; none may arrive twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "stress/stress_support.hpp"
#include "fixtures/nats_server.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::run_mox;

class RelayFaults : public testing::TempHome {
 protected:
  void SetUp() override {
    if (auto why = testing::nats_unavailable()) GTEST_SKIP() << *why;
    server_.emplace();
    url_.emplace("MOX_NATS_URL", server_->url());
  }

  // Whether the consumer has handed out and had acknowledged everything:
  // the doctor's relay check says "0 waiting, 0 being delivered".
  static bool drained() {
    auto report = nlohmann::json::parse(run_mox({"doctor", "--json"}).out, nullptr, false);
    if (report.is_discarded()) return false;
    for (const auto& check : report["checks"]) {
      if (check["name"] == "relay") {
        return check["detail"].get<std::string>().find("0 waiting, 0 being delivered") != std::string::npos;
      }
    }
    return false;
  }

  // One process environment serves every child, so the sender and the relay
  // are the same machine: it sends to its own relay through the server,
  // which is the whole road a message from another machine takes.
  EnvGuard machine_{"MOX_MACHINE", "b"};
  EnvGuard stream_{"MOX_NATS_STREAM", "mox-fault"};
  EnvGuard mox_{"MOX", std::nullopt};
  std::optional<testing::NatsServer> server_;
  std::optional<EnvGuard> url_;
};

TEST_F(RelayFaults, EveryQueuedMessageArrivesOnceThroughKilledRelaysAndAServerRestart) {
  make_perch("bob");
  const int count = testing::scaled(30);
  std::vector<bool> queued(static_cast<std::size_t>(count), false);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < count; ++i, ++sent) {
      // Queued whether or not a relay is on the roster just then: the relays
      // come and go on purpose here.
      auto run = run_mox({"send", "bob@b", "m" + std::to_string(i), "--from", "alice", "--queue-anyway"});
      queued[static_cast<std::size_t>(i)] = run.code == 0;
    }
  });

  std::mt19937 random(17);
  bool restarted = false;
  while (sent < count) {
    auto relay = testing::start_mox({"relay"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
    platform::terminate_process(relay.pid());
    static_cast<void>(relay.drain_and_wait());
    if (!restarted && sent >= count / 2) {
      server_->restart();
      restarted = true;
    }
  }
  sender.join();

  // What a killed relay took without acknowledging comes back after the
  // consumer's ack wait (30 s).
  EXPECT_TRUE(testing::eventually(
      [&] {
        static_cast<void>(run_mox({"relay", "--once"}));
        return drained();
      },
      120s));

  std::map<std::string, int> arrived;
  for (const auto& row : testing::spool_rows(moxery() / "bob" / "spool.db")) {
    EXPECT_EQ(row.from, "alice@b");
    ++arrived[row.body];
  }
  int acknowledged = 0;
  for (int i = 0; i < count; ++i) {
    const auto body = "m" + std::to_string(i);
    if (queued[static_cast<std::size_t>(i)]) {
      ++acknowledged;
      EXPECT_EQ(arrived[body], 1) << body;
    } else {
      EXPECT_LE(arrived[body], 1) << body;
    }
  }
  EXPECT_GT(acknowledged, count / 2);
}

}  // namespace
}  // namespace mox
