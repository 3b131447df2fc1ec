// Readers and listeners killed with SIGKILL at random moments: every message
// that mox acknowledged (a send that returned, a row queued) is shown at
// least once in the end. A message may be shown twice (killed between
// showing it and marking it delivered), never not at all. Each test prints
// its counts: acknowledged, shown, lost (always 0), shown twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stress/stress_support.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using nlohmann::json;
using testing::run_mox;
using testing::start_mox;

// How often each message was shown, across every process that showed it.
class Tally {
 public:
  void acknowledge(const std::string& body) {
    std::lock_guard lock(mutex_);
    acknowledged_.insert(body);
  }
  void show(const std::string& body) {
    std::lock_guard lock(mutex_);
    ++shown_[body];
  }
  // Each line of `--json` listener output that is whole.
  void show_listened(const std::string& out) {
    for (const auto& line : testing::complete_lines(out)) {
      auto message = json::parse(line, nullptr, false);
      if (message.is_object() && message.contains("body")) show(message["body"].get<std::string>());
    }
  }
  // The messages of `recv --json` output, when it is whole.
  void show_received(const std::string& out) {
    auto inbox = json::parse(out, nullptr, false);
    if (!inbox.is_object()) return;
    for (const auto& message : inbox["messages"]) show(message["body"].get<std::string>());
  }

  // Prints the counts and checks that nothing acknowledged went unshown.
  void report(const std::string& run) {
    std::size_t lost = 0, twice = 0;
    for (const auto& body : acknowledged_) {
      auto found = shown_.find(body);
      if (found == shown_.end()) {
        ++lost;
        ADD_FAILURE() << "lost: " << body;
      } else if (found->second > 1) {
        ++twice;
      }
    }
    std::cout << run << ": acknowledged " << acknowledged_.size() << ", shown " << shown_.size() << ", lost "
              << lost << ", shown twice " << twice << std::endl;
    EXPECT_EQ(lost, 0u);
    EXPECT_FALSE(acknowledged_.empty());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> acknowledged_;
  std::map<std::string, int> shown_;
};

class Kills : public testing::TempHome {
 protected:
  Kills() { make_perch("p"); }

  // Kills our own child at once and returns what it had written.
  static std::string kill_and_drain(platform::Child& child) {
    platform::terminate_process(child.pid());
    auto exit = child.drain_and_wait();
    return exit ? exit->out : std::string();
  }

  testing::EnvGuard mox_{"MOX", std::nullopt};
};

TEST_F(Kills, RecvKilledAtRandomLosesNothing) {
  if (platform::is_windows()) GTEST_SKIP() << "Wine loses the writes of a process ended by TerminateProcess";
  const int kRounds = testing::scaled(5);
  constexpr int kPerRound = 10;
  std::mt19937 generator(41);
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const auto body = "m" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(enqueue_message("p", "a", body, moxery()).has_value());
      tally.acknowledge(body);
    }
    auto reader = start_mox({"recv", "p", "--json"});
    std::this_thread::sleep_for(std::chrono::microseconds(generator() % 20000));
    tally.show_received(kill_and_drain(reader));
  }
  auto rest = run_mox({"recv", "p", "--json"});
  ASSERT_EQ(rest.code, 0) << rest.err;
  tally.show_received(rest.out);
  tally.report("recv killed at random");
}

TEST_F(Kills, ListenerKilledAtRandomWhileSendersRunLosesNothing) {
  if (platform::is_windows()) GTEST_SKIP() << "Wine loses the writes of a process ended by TerminateProcess";
  constexpr int kSenders = 4;
  const int kPerSender = testing::scaled(2);
  Tally tally;
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const auto body = "s" + std::to_string(s) + "-" + std::to_string(i);
        auto sent = run_mox({"send", "p", body, "--from", "a"});
        EXPECT_EQ(sent.code, 0) << sent.err;
        if (sent.code == 0) tally.acknowledge(body);
      }
      --senders_left;
    });
  }
  std::mt19937 generator(43);
  int kills = 0;
  while (senders_left > 0) {
    auto listener = start_mox({"listen", "p", "--json"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + generator() % 400));
    tally.show_listened(kill_and_drain(listener));
    ++kills;
  }
  for (auto& sender : senders) sender.join();
  auto rest = run_mox({"recv", "p", "--json"});
  ASSERT_EQ(rest.code, 0) << rest.err;
  tally.show_received(rest.out);
  std::cout << "listener killed " << kills << " times" << std::endl;
  tally.report("listener killed at random");
}

}  // namespace
}  // namespace mox
