// The tests' own child processes: the helper program and the fake git built
// beside mox_tests (see tests/helpers/test_helper.cpp for what they do).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "support/temp_home.hpp"

namespace mox::testing {

// The helper program's path, beside the running test executable.
std::filesystem::path helper_program();

// The directory that holds the fake git.
std::filesystem::path fake_git_dir();

// Starts the helper program with `args`; throws (failing the test) when it
// cannot.
platform::Child start_helper(const std::vector<std::string>& args, bool pipe_input = false);

// The id of a process that has ended and been reaped: a child of ours that
// exited at once, so no stranger is ever named by it (barring quick reuse).
std::uint32_t dead_pid();

// A pid that names no process anywhere: above the largest pid Linux hands
// out (4194304), above macOS's, and odd, which no Windows pid is.
inline constexpr std::uint32_t kFreePid = 4194304 + 17;

// Waits (up to a generous bound) until no process has the id `pid`; whether
// that happened. Windows frees an id only when the last handle to the
// process is closed, and Wine only a moment after that.
bool process_gone(std::uint32_t pid);

// Why this run cannot act as another user, or nullopt when it can: that
// takes root and setpriv (util-linux), which run_as_other_user uses.
std::optional<std::string> cannot_act_as_other_user();

// Starts `program` with `args` as user and group 65534 (nobody).
platform::Child start_as_other_user(const std::filesystem::path& program, const std::vector<std::string>& args);

// Whether a real git can be run (it cannot under Windows CI's Wine).
bool real_git_available();

// While alive, `git` is the fake git, answering by `rules` (MOX_FAKE_GIT).
class FakeGit {
 public:
  explicit FakeGit(const std::string& rules);

 private:
  EnvGuard path_;
  EnvGuard rules_;
};

}  // namespace mox::testing
