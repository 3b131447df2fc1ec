// Many writers and readers on one perch at once: every message lands in the
// spool exactly once and no call fails, whether the writers are processes
// running mox or threads calling the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "platform/env.hpp"
#include "stores/spool.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/perches/list.hpp"
#include "commands/messaging/send.hpp"
#include "stress/stress_support.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_mox;

// The failures of many threads, reported once they have all ended.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (texts_.size() < 20) texts_.push_back(std::move(what));
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::string summary() const {
    std::string text = std::to_string(count_) + " failures, the first ones:";
    for (const auto& t : texts_) text += "\n  " + t;
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::atomic<std::size_t> count_{0};
};

class Concurrency : public testing::TempHome {
 protected:
  Concurrency() {
    // A complete layout, so that doctor has nothing to fail on but what the
    // senders do to it.
    for (const char* dir : {"moxery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
      fs::create_directories(home() / dir);
    }
    // Offline: a record, no `ready`; its pid in text form names no process.
    write(make_perch("target") / "info.json", testing::perch_record("\"4242\""));
  }

  fs::path spool() const { return moxery() / "target" / "spool.db"; }

  // Every body exactly once, each sender's messages in the order sent (so
  // their ids increase), and nothing else.
  static void expect_each_once_in_order(const std::vector<testing::SpoolRow>& rows, int senders, int each) {
    std::map<std::string, int> seen;
    std::map<std::string, std::pair<int, std::int64_t>> last;  // sender -> (index, id)
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (i > 0) {
        EXPECT_LT(rows[i - 1].id, row.id);
      }
      ++seen[row.body];
      auto dash = row.body.rfind('-');
      ASSERT_NE(dash, std::string::npos) << row.body;
      EXPECT_EQ(row.from, row.body.substr(0, dash)) << row.body;
      int index = std::stoi(row.body.substr(dash + 1));
      auto [previous, inserted] = last.try_emplace(row.from, index, row.id);
      if (!inserted) {
        EXPECT_EQ(previous->second.first + 1, index) << row.from << ": out of order or missing";
        previous->second = {index, row.id};
      }
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(senders) * each);
    EXPECT_EQ(last.size(), static_cast<std::size_t>(senders));
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  }

  testing::EnvGuard mox_{"MOX", std::nullopt};
  testing::EnvGuard live_{"LIVE", std::nullopt};
};

std::string lane_name(int lane) { return "lane" + std::to_string(lane); }

// The pending count that a `list --json` record gives the perch "target".
std::optional<std::uint64_t> listed_pending(const json& record) {
  for (const auto& perch : record.at("offline")) {
    if (perch.at("id") == "target") return perch.at("pending").get<std::uint64_t>();
  }
  return std::nullopt;
}

TEST_F(Concurrency, EightMoxSendersIntoOneOfflinePerchWhileListAndDoctorRun) {
  const int kSenders = 8;
  const int kEach = testing::scaled(50);
  const auto total = static_cast<std::uint64_t>(kSenders) * kEach;
  Failures failures;
  std::atomic<int> senders_left{kSenders};

  std::vector<std::thread> senders;
  for (int lane = 0; lane < kSenders; ++lane) {
    senders.emplace_back([&, lane] {
      for (int i = 0; i < kEach; ++i) {
        auto body = lane_name(lane) + "-" + std::to_string(i);
        try {
          auto run = run_mox({"send", "target", body, "--from", lane_name(lane), "--json"});
          if (run.code != 0 || testing::without_ids(run.out) != R"({"target":"target","status":"queued","queued":true})" "\n") {
            failures.add("send " + body + ": exit " + std::to_string(run.code) + ", " + run.out + run.err);
          }
        } catch (const std::exception& error) {
          failures.add("send " + body + ": " + error.what());
        }
      }
      --senders_left;
    });
  }

  // Readers until the last sender is done, and once more after: list's count
  // never goes back, never passes the total, and doctor's report is whole.
  int lists = 0, doctors = 0;
  std::uint64_t seen_pending = 0;
  bool last_round = false;
  auto read_once = [&] {
    auto listed = run_mox({"list", "--json"});
    ++lists;
    if (listed.code != 0 || !listed.err.empty()) {
      failures.add("list: exit " + std::to_string(listed.code) + ", " + listed.err);
    } else if (auto pending = listed_pending(json::parse(listed.out))) {
      if (*pending < seen_pending || *pending > total) {
        failures.add("list: pending " + std::to_string(*pending) + " after " + std::to_string(seen_pending));
      }
      seen_pending = std::max(seen_pending, *pending);
    } else {
      failures.add("list: no target in " + listed.out);
    }

    auto checked = run_mox({"doctor", "--json"});
    ++doctors;
    auto report = json::parse(checked.out, nullptr, false);
    if (report.is_discarded() || !checked.err.empty()) {
      failures.add("doctor: exit " + std::to_string(checked.code) + ", " + checked.out + checked.err);
      return;
    }
    for (const auto& check : report.at("checks")) {
      // Only a machine without git fails a check here, and not one of ours.
      if (check.at("status") == "fail" && check.at("name") != "tracked") failures.add("doctor: " + check.dump());
    }
  };
  while (!last_round) {
    last_round = senders_left == 0;
    // A record of the wrong shape must not leave the senders running behind
    // a test that has ended.
    try {
      read_once();
    } catch (const std::exception& error) {
      failures.add(std::string("reader: ") + error.what());
    }
  }
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(failures.count(), 0u) << failures.summary();
  EXPECT_EQ(seen_pending, total) << lists << " lists, " << doctors << " doctor runs";
  EXPECT_EQ(testing::integrity_check(spool()), "ok");
  expect_each_once_in_order(testing::spool_rows(spool()), kSenders, kEach);
}

// The library's calls share no memory, so threads of one process may send,
// list and run the doctor's checks at once.
TEST_F(Concurrency, ThreadsSendListAndCheckAtOnce) {
  const int kSenders = 4;
  const int kEach = testing::scaled(40);
  Failures failures;
  std::atomic<int> senders_left{kSenders};

  std::vector<std::thread> threads;
  for (int lane = 0; lane < kSenders; ++lane) {
    threads.emplace_back([&, lane] {
      for (int i = 0; i < kEach; ++i) {
        auto body = lane_name(lane) + "-" + std::to_string(i);
        auto sent = send("target", lane_name(lane), body);
        if (!sent) {
          failures.add("send " + body + ": " + sent.error());
        } else if (sent->status != SendStatus::Queued) {
          failures.add("send " + body + ": not queued");
        }
      }
      --senders_left;
    });
  }
  threads.emplace_back([&] {
    do {
      auto listed = list(false, false, false);
      if (listed.offline.size() != 1 || listed.offline[0].id != "target") failures.add("list lost the target");
    } while (senders_left > 0);
  });
  threads.emplace_back([&] {
    do {
      for (const auto& result : check_spool_capacity()) {
        if (result.status == CheckStatus::Fail) failures.add(result.name + ": " + result.detail);
      }
      auto perches = check_stale_perches(false);
      if (perches.size() != 1 || perches[0].status != CheckStatus::Pass) failures.add("stale perches changed");
    } while (senders_left > 0);
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.count(), 0u) << failures.summary();
  expect_each_once_in_order(testing::spool_rows(spool()), kSenders, kEach);
}

// stop of a perch whose record cannot be read removes it, while senders
// keep queueing into it: whatever a send reported queued is in the spool
// afterwards, the old one kept or a new one begun.
TEST_F(Concurrency, StopRemovingAPerchLosesNoMessageQueuedMeanwhile) {
  const int kRounds = testing::scaled(20);
  const auto spool_of = [&] { return moxery() / "gone" / "spool.db"; };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(moxery() / "gone");
    make_perch("gone");
    std::atomic<bool> stopped{false};
    std::vector<std::string> queued;
    std::thread sender([&] {
      for (int i = 0; !stopped || i % 8 != 0; ++i) {
        auto body = "m-" + std::to_string(i);
        auto sent = send("gone", "s", body);
        if (sent && sent->status == SendStatus::Queued) queued.push_back(body);
        if (sent && sent->status == SendStatus::NoPerch) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_TRUE(stop(std::string_view("gone"), false).has_value());
    stopped = true;
    sender.join();
    std::set<std::string> kept;
    if (fs::exists(spool_of())) {
      for (const auto& row : testing::spool_rows(spool_of())) kept.insert(row.body);
    }
    for (const auto& body : queued) EXPECT_TRUE(kept.contains(body)) << body << " was queued, then lost";
  }
}

// A recv whose standard output nobody reads stalls in its write; the
// spool stays free meanwhile, so a send to the perch goes through, and what
// recv never got out stays pending.
TEST_F(Concurrency, ARecvStalledOnItsOutputHoldsUpNoSender) {
  const std::string body(100 * 1024, 'x');  // four of them fill any pipe's buffer
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send("target", "", body + std::to_string(i)));
  auto recv = testing::start_mox({"recv", "target"});
  // Time for recv to reach its stalled write; no outcome depends on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) {
    auto sent = run_mox({"send", "target", "while recv waits " + std::to_string(i)});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
  }
  recv.terminate_tree();
  (void)recv.drain_and_wait();
  const auto rows = testing::spool_rows(spool());
  EXPECT_EQ(rows.size(), 7u);
  auto pending = count_pending("target", moxery());
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 7);
}

}  // namespace
}  // namespace mox
