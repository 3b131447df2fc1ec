// What mox reports as sent, queued or shown is never lost: a message is
// marked delivered only once it was shown, and a listener that cannot take a
// message leaves it to the sender's spool.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::eventually;
using testing::MoxRun;
using testing::run_mox;
using testing::start_mox;

class Delivery : public testing::TempHome {
 protected:
  // Runs `script` under sh with the mox program as $0.
  static MoxRun shell(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"-c", script, path_to_text(testing::mox_program())};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program("sh", all);
  }

  // Starts `mox listen alice` with `args` and waits for its registry row.
  platform::Child listen(const std::vector<std::string>& args) {
    auto child = start_mox(args);
    if (!eventually([&] { return agent_pid("alice", moxery()) == child.pid(); })) {
      platform::terminate_process(child.pid());
      (void)child.drain_and_wait();
      ADD_FAILURE() << "the listener never registered";
    }
    return child;
  }

  static std::int64_t pending(std::string_view id) { return count_pending(id, moxery_dir()).value_or(-1); }

  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

// A recv whose output fails exits 1 and takes nothing.
TEST_F(Delivery, RecvThatCannotWriteKeepsTheMessagesPending) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell";
  if (!path_exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  make_perch("bob");
  ASSERT_EQ(run_mox({"send", "bob", "important", "--from", "a"}).code, 0);
  for (const char* script : {R"("$0" recv bob >/dev/full)", R"("$0" recv bob --json >/dev/full)",
                             R"("$0" recv bob >&-)", R"("$0" recv bob --json >&-)"}) {
    auto run = shell(script);
    EXPECT_EQ(run.code, 1) << script;
    EXPECT_NE(run.err.find("stay pending"), std::string::npos) << script << ": " << run.err;
    EXPECT_EQ(pending("bob"), 1) << script;
  }
  auto shown = run_mox({"recv", "bob"});
  EXPECT_NE(testing::without_ids(shown.out).find("  (unverified) a: important\n"), std::string::npos) << shown.out;
  EXPECT_EQ(pending("bob"), 0);
}

// Endless standard input: send refuses once past the 16 MiB limit instead of
// reading (and holding) all of it.
TEST_F(Delivery, SendFromStandardInputStopsReadingPastTheLimit) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell and yes";
  make_perch("bob");
  auto run = shell(R"(yes | "$0" send bob -)");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("too long"), std::string::npos) << run.err;
  EXPECT_EQ(pending("bob"), 0);
}

// stop asks a listener to end before it kills it, so the listener withdraws.
TEST_F(Delivery, StopLetsAListenerWithdraw) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows offers no request to end another console process";
  auto listener = listen({"listen", "alice"});
  ASSERT_FALSE(HasFailure());
  auto stopped = run_mox({"stop", "alice"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;  // ended on its own, not killed
  EXPECT_EQ(agent_address("alice", moxery()), std::nullopt);
}

TEST_F(Delivery, StopSaysWhichProcessesItLeftAlone) {
  write(make_perch("p") / "info.json", testing::perch_record(1, "live"));
  auto stopped = run_mox({"stop", "p"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out, "stopped p\n");
  EXPECT_NE(stopped.err.find("left process 1 of perch p alone: pid 1 belongs to the system"), std::string::npos)
      << stopped.err;
}

// A listener that is stopped (SIGSTOP) never takes the message: send waits
// for it within its limit, then queues the message, which outlives the
// listener.
TEST_F(Delivery, AMessageToAStoppedListenerWaitsInTheSpool) {
  if (platform::is_windows()) GTEST_SKIP() << "needs kill -STOP";
  make_perch("alice");
  ASSERT_EQ(run_mox({"recv", "alice"}).code, 0);  // the spool exists: the listener only reads it at start
  auto listener = listen({"listen", "alice"});
  ASSERT_FALSE(HasFailure());
  // Stopped while idle, as a listener mostly is, rather than inside its
  // first look at the spool.
  std::this_thread::sleep_for(300ms);
  const auto pid = std::to_string(listener.pid());
  ASSERT_EQ(shell("kill -STOP " + pid).code, 0);
  auto sent = run_mox({"send", "alice", "are you there?", "--from", "bob"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  platform::terminate_process(listener.pid());  // our own child, killed while stopped
  (void)listener.drain_and_wait();
  auto inbox = run_mox({"recv", "alice"});
  EXPECT_NE(testing::without_ids(inbox.out).find("  (unverified) bob: are you there?\n"), std::string::npos) << inbox.out;
}

// With its output on a pipe that nobody reads, a listener still ends soon
// after SIGTERM; what it could not show stays pending.
TEST_F(Delivery, ListenEndsOnSigtermWhateverItsOutputDoes) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell and a named pipe";
  const auto fifo = path_to_text(home() / "unread");
  ASSERT_EQ(shell(R"(mkfifo "$1")", {fifo}).code, 0);
  auto listener = platform::Child::start(
      "sh", {"-c", R"(exec "$0" listen alice --json > "$1")", path_to_text(testing::mox_program()), fifo}, false);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  std::ifstream never_read(fifo);  // opened so that the listener can open its end; never read
  ASSERT_TRUE(eventually([&] { return agent_pid("alice", moxery()) == listener->pid(); }));
  constexpr int kMessages = 6;  // 32 KiB each: more than a pipe holds
  for (int i = 0; i < kMessages; ++i) {
    auto sent = run_mox({"send", "alice", std::string(32 * 1024, static_cast<char>('a' + i)), "--from", "bob"});
    EXPECT_EQ(sent.code, 0) << sent.err;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::request_interrupt(listener->pid()));
  auto ended = std::async(std::launch::async, [&] { return listener->drain_and_wait(); });
  if (ended.wait_for(30s) != std::future_status::ready) {
    platform::terminate_process(listener->pid());  // our own child
    ended.wait();
    FAIL() << "listen did not end after SIGTERM";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(agent_address("alice", moxery()), std::nullopt);
  auto stats = spool_stats("alice", moxery_dir());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->first, kMessages);  // every message heard is in the spool
  EXPECT_GE(pending("alice"), 1);      // and those not shown are still pending
}

}  // namespace
}  // namespace mox
