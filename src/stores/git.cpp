#include "stores/git.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "platform/child.hpp"

namespace mox {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline far beyond any git run; keeps now() + limit from overflowing.
constexpr auto kLongestLimit = std::chrono::hours(24 * 365);

// Ends a child's whole tree once its time limit has passed, unless told first
// that the child has ended. It blocks on a condition variable with a deadline
// and never polls. The caller keeps the child unreaped until finish() has
// joined this thread, so the tree's id cannot have been given to other
// processes when the kill is sent.
class Watchdog {
 public:
  Watchdog(platform::Child& child, std::chrono::nanoseconds limit) {
    auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(limit, kLongestLimit);
    try {
      thread_ = std::thread([this, &child, deadline] { watch(child, deadline); });
    } catch (const std::system_error& e) {
      fatal("Failed to spawn git watchdog thread", e.what());
    }
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  ~Watchdog() {
    if (thread_.joinable()) finish();
  }

  // Sends the one notification, joins the thread, and says whether the
  // limit passed first. The join orders the watchdog's store before this load.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      child_ended_ = true;
    }
    ended_.notify_one();
    thread_.join();
    return timed_out_.load(std::memory_order_relaxed);
  }

 private:
  void watch(platform::Child& child, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (ended_.wait_until(lock, deadline, [this] { return child_ended_; })) return;
    timed_out_.store(true, std::memory_order_relaxed);
    child.terminate_tree();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool child_ended_ = false;
  std::atomic<bool> timed_out_{false};
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace

std::string to_string(const GitError& error) {
  switch (error.kind) {
    case GitErrorKind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case GitErrorKind::TimedOut: return "git: timed out";
    case GitErrorKind::NonZeroExit:
      return "git: nonzero exit: " + std::string(trim_unicode_whitespace(error.detail));
    case GitErrorKind::Io: return "git: io error: " + error.detail;
  }
  return {};
}

std::expected<GitStreams, GitError> run_git_streams(const std::vector<std::string>& args,
                                                    std::optional<std::string> input,
                                                    std::chrono::nanoseconds limit) {
  auto child = platform::Child::start("git", args, input.has_value());
  if (!child) return std::unexpected(GitError{GitErrorKind::SpawnFailed, {}});
  if (input) child->write_input(*input);

  Watchdog watchdog(*child, limit);
  auto exit = child->drain_and_wait();  // the child ends but is not reaped yet
  bool timed_out = watchdog.finish();
  child->release();

  if (!exit) return std::unexpected(GitError{GitErrorKind::Io, exit.error()});
  if (timed_out) return std::unexpected(GitError{GitErrorKind::TimedOut, {}});
  if (exit->code != 0) return std::unexpected(GitError{GitErrorKind::NonZeroExit, lossy_utf8(exit->err)});
  return GitStreams{lossy_utf8(exit->out), lossy_utf8(exit->err)};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string> input,
                                             std::chrono::nanoseconds limit) {
  auto streams = run_git_streams(args, std::move(input), limit);
  if (!streams) return std::unexpected(std::move(streams.error()));
  return std::string(trim_unicode_whitespace(streams->out));
}

}  // namespace mox
