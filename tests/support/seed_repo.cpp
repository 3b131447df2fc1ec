/*
 * Builds a bare git repository whose main branch holds one commit, then hangs linked worktrees
 * beside it. Each git call goes through git_or_throw, so the first failure ends the test with the
 * command line in its message. The environment guards are members, so they are in force before the
 * constructor's body runs git.
 */
#include "stores/ambient.hpp"
#include "support/seed_repo.hpp"

#include <chrono>
#include <stdexcept>

#include "stores/git.hpp"
#include "stores/home.hpp"

namespace fs = std::filesystem;

namespace mox::testing {

std::string git_or_throw(const std::vector<std::string>& args, std::optional<std::string> input) {
  auto result = run_git(args, std::move(input), std::chrono::seconds(60));
  if (!result) {
    std::string command = "git";
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(command + ": " + to_string(result.error()));
  }
  return *result;
}

SeedRepo::SeedRepo()
    : global_config_("GIT_CONFIG_GLOBAL", path_to_text(jarn_home() / "no-gitconfig")), seed_(seed_dir()) {
  auto seed = path_to_text(seed_);
  git_or_throw({"init", "--bare", "--quiet", seed});
  // The default branch of a new repository depends on git's settings, so HEAD is pointed at main,
  // which comes into being with update-ref below.
  git_or_throw({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"});
  // Empty input makes mktree write the tree of no files, so the first commit needs neither an
  // index nor a work tree.
  auto tree = git_or_throw({"-C", seed, "mktree"}, "");
  auto first = git_or_throw({"-C", seed, "commit-tree", tree, "-m", "seed"});
  git_or_throw({"-C", seed, "update-ref", "refs/heads/main", first});
}

fs::path SeedRepo::add_worktree(std::string_view dir, std::string_view branch) {
  auto path = seed_.parent_path() / dir;
  git_or_throw({"-C", path_to_text(seed_), "worktree", "add", "--quiet", "-b", std::string(branch), path_to_text(path), "main"});
  return path;
}

fs::path SeedRepo::add_detached(std::string_view dir) {
  auto path = seed_.parent_path() / dir;
  git_or_throw({"-C", path_to_text(seed_), "worktree", "add", "--quiet", "--detach", path_to_text(path), "main"});
  return path;
}

void SeedRepo::commit(const fs::path& worktree, int count) {
  for (int i = 0; i < count; ++i) {
    git_or_throw({"-C", path_to_text(worktree), "commit", "--quiet", "--allow-empty", "-m", "local " + std::to_string(i)});
  }
}

}  // namespace mox::testing
