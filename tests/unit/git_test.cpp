/*
 * Checks run_git and the texts of its errors. Apart from the spawn failure and the error texts,
 * the cases set up a FakeGit with a short script for the child to act out, call run_git, and
 * compare the returned output or GitError. Cases about the time limit call run_git directly and
 * measure elapsed time; the others go through a helper with a fixed limit. The FakeGit has to stay
 * in scope until the call has returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.hpp"
#include "stores/git.hpp"
#include "stores/home.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::FakeGit;

// The 10 s limit is fixed here, so a case that needs another limit calls run_git itself. The
// default command only fills the argument list where the script decides the outcome.
std::expected<std::string, GitError> git(const std::vector<std::string>& args = {"status"},
                                         std::optional<std::string> input = std::nullopt) {
  return run_git(args, std::move(input), 10s);
}

TEST(GitErrorText, DisplaysEachKind) {
  EXPECT_EQ(to_string(GitError{GitErrorKind::SpawnFailed, {}}), "git: spawn failed (binary missing?)");
  EXPECT_EQ(to_string(GitError{GitErrorKind::TimedOut, {}}), "git: timed out");
  // The detail is trimmed at both ends for display, so the leading blank and tab and the closing
  // CR LF disappear.
  EXPECT_EQ(to_string(GitError{GitErrorKind::NonZeroExit, " \tfatal: no\r\n"}), "git: nonzero exit: fatal: no");
  EXPECT_EQ(to_string(GitError{GitErrorKind::Io, "broken"}), "git: io error: broken");
}

TEST(RunGit, SpawnFailsWithoutGitOnTheSearchPath) {
  auto empty_dir = testing::make_temp_dir("mox-empty-path");
  // Covers an empty PATH as well as a PATH whose one directory has no git in it; both have to end
  // in the same kind of error.
  for (const auto& path : {std::string(), path_to_text(empty_dir)}) {
    testing::EnvGuard guard("PATH", path);
    auto result = git({"--version"});
    ASSERT_FALSE(result) << "PATH=" << path;
    EXPECT_EQ(result.error().kind, GitErrorKind::SpawnFailed);
    EXPECT_EQ(to_string(result.error()), "git: spawn failed (binary missing?)");
  }
  std::filesystem::remove_all(empty_dir);
}

TEST(RunGit, ReturnsStandardOutputTrimmed) {
  // C++ turns \t into a real tab here, while \\n reaches the script as a backslash and an n.
  FakeGit fake("|out  \t hello world\\n\\n");
  EXPECT_EQ(git(), "hello world");
}

TEST(RunGit, PassesArgumentsUnchanged) {
  FakeGit fake("|args");
  // The script prints one argument per line, so the empty argument shows up as the blank line
  // before --x. Spaces, quotes and the two-byte é must each survive however the command line is
  // built.
  EXPECT_EQ(git({"-C", "a dir", "two words", "caf\xc3\xa9", "", "--x=\"y\""}),
            "-C\na dir\ntwo words\ncaf\xc3\xa9\n\n--x=\"y\"");
}

TEST(RunGit, ReplacesInvalidUtf8) {
  FakeGit fake("|out ok\\xff\\xc3x\\n");
  // The byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that x does not
  // continue. Each becomes one U+FFFD (ef bf bd), and the x is kept.
  EXPECT_EQ(git(), "ok\xef\xbf\xbd\xef\xbf\xbdx");
}

TEST(RunGit, NonZeroExitCarriesStandardErrorUntrimmed) {
  FakeGit fake("|err fatal: not a git repository\\n");
  auto result = git();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::NonZeroExit);
  // The stored detail keeps its newline; only to_string trims it.
  EXPECT_EQ(result.error().detail, "fatal: not a git repository\n");
  EXPECT_EQ(to_string(result.error()), "git: nonzero exit: fatal: not a git repository");
}

TEST(RunGit, TimesOutRatherThanReportingTheKillsExitCode) {
  FakeGit fake("|sleep 60000");
  auto started = std::chrono::steady_clock::now();
  auto result = run_git({"status"}, std::nullopt, 200ms);
  ASSERT_FALSE(result);
  // A killed child also ends with a status of its own, so the expired limit has to take precedence
  // over it.
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
  EXPECT_EQ(to_string(result.error()), "git: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the child was killed, not waited out
}

// A launcher `git` whose real program runs on, holding the output pipes: the
// limit ends both, and the call does not wait out the program's 3 s more.
TEST(RunGit, TimeLimitEndsALauncherAndWhatItStarted) {
  // Under Wine, starting the launcher, its shell and the program can take
  // longer than git's 500 ms; the program must be running when the limit ends.
  const std::chrono::milliseconds limit = platform::is_windows() ? 4s : 500ms;
  auto dir = testing::make_temp_dir("mox-launcher");
  auto beats = dir / "beats";
  // Adding 3 s to a limit in milliseconds gives milliseconds: 500 becomes 3500, and 4000 on
  // Windows becomes 7000. The program would therefore outlive the limit by 3 s if nothing stopped
  // it.
  FakeGit fake("|launch beat " + path_to_text(beats) + " " + std::to_string((limit + 3s).count()));
  auto started = std::chrono::steady_clock::now();
  auto result = run_git({"status"}, std::nullopt, limit);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
  // With a 500 ms limit the call must return within 2000 ms, well before the program's own end at
  // 3500 ms, so waiting for the pipes to close by themselves would fail here.
  EXPECT_LT(took, limit + 1500ms);

  // The launched program had begun, and beats no more.
  std::error_code ec;
  // The error_code overload does not throw when the file is missing, which lets the next check
  // report that the program never started.
  auto size = std::filesystem::file_size(beats, ec);
  EXPECT_FALSE(ec) << "the launched program never ran";
  // Leaves a surviving program time to add to the file; an unchanged size afterwards shows it has
  // stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::filesystem::file_size(beats, ec), size);
  std::filesystem::remove_all(dir);
}

TEST(RunGit, FinishesWithoutWaitingForTheLimit) {
  FakeGit fake("|out quick");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git({"status"}, std::nullopt, 600s), "quick");
  // The bound is a tenth of the limit, so passing means the child's exit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(RunGit, StandardInputIsTheNullDeviceWithoutInput) {
  FakeGit fake("|stdin");
  // The null device gives end of file at once. A child that inherited the test's own input could
  // block until the limit.
  EXPECT_EQ(git(), "");
}

TEST(RunGit, WritesTheGivenInput) {
  FakeGit fake("|stdin");
  // The input's last newline is missing from the result because standard output is trimmed.
  EXPECT_EQ(git({"hash-object", "--stdin"}, "piped text\n"), "piped text");
}

TEST(RunGit, DrainsLargeOutputOnBothPipes) {
  // 2 MiB is far more than a pipe usually buffers. Waiting for the exit before reading, or
  // emptying one pipe before the other, would leave the child blocked on a full pipe until the
  // limit.
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  {
    // The inner block ends this FakeGit before the next one is set up.
    FakeGit fake("|flood " + std::to_string(kBytes));
    auto result = git();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), kBytes);
  }
  FakeGit fake("|flood " + std::to_string(kBytes) + " 1");
  auto result = git();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GitErrorKind::NonZeroExit);
  // On failure the detail comes from standard error, so its full size shows that the second pipe
  // was drained too.
  EXPECT_EQ(result.error().detail.size(), kBytes);
}

TEST(RunGit, RunsFromSeveralThreadsAtOnce) {
  FakeGit fake("|args");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::string> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&results, i] { results[i] = git({std::to_string(i)}).value_or("failed"); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], std::to_string(i));
}

}  // namespace
}  // namespace mox
