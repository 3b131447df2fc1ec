// Running git as a child process, with a time limit kept by a watchdog thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mox {

enum class GitErrorKind { SpawnFailed, TimedOut, NonZeroExit, Io };

struct GitError {
  GitErrorKind kind;
  // NonZeroExit: git's standard error, decoded but not trimmed.
  // Io: the system's description of the failure. Empty otherwise.
  std::string detail;
};

// "git: spawn failed (binary missing?)", "git: timed out",
// "git: nonzero exit: <trimmed stderr>" or "git: io error: <description>".
std::string to_string(const GitError& error);

// Runs `git` (found on the search path, no shell) with `args`. `input`, when
// given, is written to git's standard input, which is otherwise the null
// device. A run that outlives `limit` is killed, together with every process
// it started (a `git` that is only a launcher for the real one), and reported
// as TimedOut, whatever it printed or returned; the call then returns without
// waiting for the output pipes to be closed. On success: standard output
// decoded as UTF-8 (invalid sequences as U+FFFD) and trimmed of white space.
// Throws FatalError only when the watchdog thread cannot be started.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string> input,
                                             std::chrono::nanoseconds limit);

// Both output streams of a successful git run, decoded as UTF-8 (invalid
// sequences as U+FFFD) and not trimmed.
struct GitStreams {
  std::string out;
  std::string err;
};

// As run_git, but gives standard error as well as standard output: some
// commands report on standard error even when they succeed (`worktree prune
// --verbose` writes there what it removes).
std::expected<GitStreams, GitError> run_git_streams(const std::vector<std::string>& args,
                                                    std::optional<std::string> input,
                                                    std::chrono::nanoseconds limit);

}  // namespace mox
