/*
 * Starts real helper processes and checks how their output, input, exit code and process id are
 * handled. The usual path is start, perhaps write_input, then drain_and_wait, which gives the exit
 * code and both outputs, and at last release, which gives up the process id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/home.hpp"
#include "fixtures/helper_programs.hpp"

namespace mox {
namespace {

using testing::start_helper;

TEST(Child, ReportsTheExitCodeAndDrainsBothPipesInFull) {
  // Reading one pipe to its end before the other would hang here: the helper would block on the
  // full pipe while the test waited on the first.
  constexpr std::size_t kBytes = 3 * 1024 * 1024;  // far beyond any pipe buffer
  auto child = start_helper({"flood", std::to_string(kBytes), "3"});
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->out, std::string(kBytes, 'o'));
  EXPECT_EQ(exit->err, std::string(kBytes, 'e'));
}

TEST(Child, FeedsPipedInput) {
  auto child = start_helper({"stdin"}, true);
  // The length is 8 + 1 + 8 + 1 + 1 = 19 bytes. The control byte and the line feeds must come back
  // unaltered.
  child.write_input(std::string("line one\nline two\x01\n", 19));
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, std::string("line one\nline two\x01\n", 19));
}

TEST(Child, InputIsTheNullDeviceUnlessPiped) {
  auto child = start_helper({"stdin"});
  // Without a pipe this text has nowhere to go and is dropped; the helper meets the end of its
  // input at once.
  child.write_input("ignored");
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->out, "");
}

TEST(Child, WritingToAChildThatLeftIsHarmless) {
  auto child = start_helper({"exit", "0"}, true);
  ASSERT_TRUE(child.drain_and_wait());
  // On POSIX a write to a pipe without a reader raises SIGPIPE, whose default action would end the
  // whole test program.
  child.write_input(std::string(1024 * 1024, 'x'));  // nobody reads it any more
  child.release();
}

// While the id is reserved the system cannot give it to a new process, so a signal sent by id
// cannot hit a stranger.
TEST(Child, KeepsTheProcessIdReservedUntilReleased) {
  auto child = start_helper({"exit", "7"});
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 7);
  EXPECT_TRUE(platform::is_process_alive(child.pid()));  // ended, not yet reaped
  child.release();
  EXPECT_FALSE(platform::is_process_alive(child.pid()));
}

TEST(Child, EndsWhenTerminatedByItsProcessId) {
  auto child = start_helper({"sleep", "60000"});
  platform::terminate_process(child.pid());
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->code, 0);
}

TEST(Child, ReleasingARunningChildEndsAndReapsIt) {
  auto child = start_helper({"sleep", "60000"});
  auto pid = child.pid();
  child.release();
  EXPECT_TRUE(testing::process_gone(pid));
}

// A process that left the child's tree may hold its output pipes for as long
// as it likes; once the tree is terminated, draining stops waiting for them.
TEST(Child, TerminatingTheTreeStopsWaitingOnPipesHeldOutsideIt) {
  if (platform::is_windows()) GTEST_SKIP() << "a process cannot leave the child's job here";
  // The perl process inherits the output pipes and leaves the process group, while exec turns the
  // shell itself into the sleep of 60 seconds. The pipes thus stay open for about 3 seconds,
  // beyond the reach of a signal to the group.
  auto child = platform::Child::start("sh", {"-c", "perl -e 'setpgrp; sleep 3' & exec sleep 60"}, false);
  ASSERT_TRUE(child) << child.error();
  std::thread watchdog([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perl has left the group by then
    child->terminate_tree();
  });
  auto started = std::chrono::steady_clock::now();
  auto exit = child->drain_and_wait();
  auto took = std::chrono::steady_clock::now() - started;
  // Joined before the ASSERT, whose early return would destroy a running thread object and end the
  // program.
  watchdog.join();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_NE(exit->code, 0);
  // The tree ends after 0.5 s and perl lets go of the pipes after about 3 s, so 2 s tells the two
  // apart.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(Child, StartFailsForAMissingProgram) {
  auto child = platform::Child::start(path_to_text(testing::fake_git_dir() / "no-such-program"), {}, false);
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().empty());
}

}  // namespace
}  // namespace mox
