/*
 * Starts the child processes that tests need and checks beforehand whether this machine allows
 * them. The helper and the fake git are found from the running executable's own location, so the
 * working directory does not matter. A test that acts as another user asks
 * cannot_act_as_other_user first, then calls start_as_other_user, which goes through the same
 * setpriv switches.
 */
#include "support/helper_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/git.hpp"
#include "stores/home.hpp"
#include "support/start_program.hpp"

namespace fs = std::filesystem;

namespace mox::testing {
namespace {

fs::path tests_dir() { return platform::current_executable().parent_path(); }

std::string executable_extension() { return path_to_text(platform::current_executable().extension()); }

std::string path_with_fake_git_first() {
  auto path = platform::get_env("PATH").value_or("");
  auto separator = platform::is_windows() ? ";" : ":";
  // An empty PATH gets no separator, since on POSIX an empty entry would mean the current
  // directory.
  return path_to_text(fake_git_dir()) + (path.empty() ? "" : separator + path);
}

}  // namespace

fs::path helper_program() { return tests_dir() / path_from_text("mox_test_helper" + executable_extension()); }

fs::path fake_git_dir() { return tests_dir() / "fake-git"; }

platform::Child start_helper(const std::vector<std::string>& args, bool pipe_input) {
  return start_program(helper_program(), args, pipe_input);
}

std::uint32_t dead_pid() {
  auto child = start_helper({"exit", "0"});
  EXPECT_TRUE(child.drain_and_wait().has_value());
  auto pid = child.pid();
  // The pid is read before the handle is given up, and the handle is given up before the wait: on
  // Windows an open handle would keep the id in use.
  child.release();
  EXPECT_TRUE(process_gone(pid));
  return pid;
}

bool process_gone(std::uint32_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> cannot_act_as_other_user() {
  if (platform::is_windows()) return "acting as another user needs setpriv, which Windows lacks";
  auto id = platform::Child::start("id", {"-u"}, false);
  auto exit = id ? id->drain_and_wait() : std::unexpected(id.error());
  if (!exit || exit->out != "0\n") return "acting as another user needs root (setpriv --reuid), and this is not root";
  // Being root is not enough, as a container may withhold the right to change ids, so the switch
  // is tried on the harmless program "true".
  auto probe = platform::Child::start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}, false);
  auto probed = probe ? probe->drain_and_wait() : std::unexpected(probe.error());
  if (!probed || probed->code != 0) return "setpriv cannot run a process as user 65534 here";
  return std::nullopt;
}

platform::Child start_as_other_user(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", path_to_text(program)};
  all.insert(all.end(), args.begin(), args.end());
  return start_program("setpriv", all, false);
}

bool real_git_available() {
  return run_git({"--version"}, std::nullopt, std::chrono::seconds(10)).has_value();
}

// The new PATH is computed from the current one before path_ replaces it, so other programs are
// still found behind the fake git.
FakeGit::FakeGit(const std::string& rules)
    : path_("PATH", path_with_fake_git_first()), rules_("MOX_FAKE_GIT", rules) {}

}  // namespace mox::testing
