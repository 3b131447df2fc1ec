// A real seed repository under the test home's tracked directory, built with
// the installed git: bare, with a first commit on `main`, and linked
// worktrees beside it on demand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/ambient.hpp"
#include "support/temp_home.hpp"

namespace mox::testing {

// Runs the installed git with a generous time limit; throws (failing the
// test) when it does not succeed.
std::string git_or_throw(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt);

class SeedRepo {
 public:
  SeedRepo();  // creates seed_dir() of the current home

  const std::filesystem::path& seed() const { return seed_; }

  // Adds the worktree psyches/tracked/<dir> on a new branch made from main.
  std::filesystem::path add_worktree(std::string_view dir, std::string_view branch);

  // Adds the worktree psyches/tracked/<dir> on main's commit, detached.
  std::filesystem::path add_detached(std::string_view dir);

  // Makes `count` empty commits in `worktree`.
  static void commit(const std::filesystem::path& worktree, int count);

 private:
  // An identity and no user or system configuration, so that commits work
  // the same on every machine.
  EnvGuard author_name_{"GIT_AUTHOR_NAME", "mox test"};
  EnvGuard author_email_{"GIT_AUTHOR_EMAIL", "test@localhost"};
  EnvGuard committer_name_{"GIT_COMMITTER_NAME", "mox test"};
  EnvGuard committer_email_{"GIT_COMMITTER_EMAIL", "test@localhost"};
  EnvGuard no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  EnvGuard global_config_;
  std::filesystem::path seed_;
};

}  // namespace mox::testing
