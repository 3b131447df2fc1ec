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
// device. A run that outlives `limit` is killed and reported as TimedOut,
// whatever it printed or returned. On success: standard output decoded as
// UTF-8 (invalid sequences as U+FFFD) and trimmed of white space.
// Throws FatalError only when the watchdog thread cannot be started.
std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::optional<std::string> input,
                                             std::chrono::nanoseconds limit);

}  // namespace mox
