// How fast a waiting reader wakes when a message is stored, and what it costs
// while it waits.
//
//   wait_bench [PATH-TO-MOX]
//
// 1. wait_for_mail, the wait itself, on a thread of this process: 100 times a
//    message is stored (enqueue_message, as `mox send` stores it) while the
//    thread waits; the delay runs from the moment the store returns to the
//    moment the wait does (0 when the wait ends first, woken by the write of
//    the log before the store has returned).
// 2. With a mox: `mox recv ID --wait 30` as a process, 100 times; the delay
//    runs from the store to the end of the process, so it also holds reading
//    the message, printing it and exiting.
// 3. CPU while waiting: this process's processor time (std::clock) over five
//    seconds of wait_for_mail with no message. std::clock counts processor
//    time on Linux and macOS; on Windows it counts wall time, so the figure
//    means nothing there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/messaging/mail_wait.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr int kRounds = 100;
constexpr const char* kPerch = "waiter";

void report(const char* what, std::vector<double> delays) {
  std::sort(delays.begin(), delays.end());
  std::printf("%-44s median %7.2f ms   worst %7.2f ms   (%zu rounds)\n", what, delays[delays.size() / 2],
              delays.back(), delays.size());
}

void store_message() {
  if (!mox::enqueue_message(kPerch, "bench", "wake up", mox::moxery_dir())) {
    std::fprintf(stderr, "cannot store a message\n");
    std::exit(1);
  }
}

void take_all() { (void)mox::count_pending(kPerch, mox::moxery_dir()); }

std::vector<double> in_process_delays() {
  std::vector<double> delays;
  for (int i = 0; i < kRounds; ++i) {
    auto woke = std::async(std::launch::async, [] {
      (void)mox::wait_for_mail(mox::Home::resolve(), kPerch, std::chrono::seconds(30));
      return Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep by now
    store_message();
    const auto stored = Clock::now();
    delays.push_back(std::max(0.0, Millis(woke.get() - stored).count()));
    // Taken, so that the next round waits again.
    if (auto take = mox::take_inbox(mox::Home::resolve(), kPerch)) (void)take->commit(mox::kShownByRecv);
  }
  return delays;
}

std::vector<double> process_delays(const std::string& mox) {
  std::vector<double> delays;
  for (int i = 0; i < kRounds; ++i) {
    auto child = mox::platform::Child::start(mox, {"recv", kPerch, "--wait", "30", "--json"}, false);
    if (!child) {
      std::fprintf(stderr, "cannot start %s: %s\n", mox.c_str(), child.error().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // started and waiting
    store_message();
    const auto stored = Clock::now();
    auto exit = child->drain_and_wait();
    const auto ended = Clock::now();
    if (!exit || exit->out.find("wake up") == std::string::npos) {
      std::fprintf(stderr, "mox recv did not show the message\n");
      std::exit(1);
    }
    delays.push_back(Millis(ended - stored).count());
  }
  return delays;
}

double cpu_share_while_waiting() {
  const auto wall_start = Clock::now();
  const auto cpu_start = std::clock();
  (void)mox::wait_for_mail(mox::Home::resolve(), kPerch, std::chrono::seconds(5));
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  return 100.0 * cpu / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const auto home = fs::temp_directory_path() / "mox-wait-bench";
  fs::remove_all(home);
  fs::create_directories(home / "moxery" / kPerch);
  mox::platform::set_env("JARN_HOME", mox::path_to_text(home));
  take_all();

  report("wait_for_mail: store -> wait returns", in_process_delays());
  if (argc > 1) report("mox recv --wait: store -> process ends", process_delays(argv[1]));
  std::printf("CPU while waiting (5 s, no message): %.3f %% of one core\n", cpu_share_while_waiting());
  fs::remove_all(home);
  return 0;
}
