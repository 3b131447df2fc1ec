// The tracked directory's seed repository and its agent and project
// worktrees, inspected through git without changing anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stores/home.hpp"

namespace mox {

enum class WorktreeKind { Agent, Project, Seed };

struct WorktreeState {
  enum class Kind { Clean, Dirty, Local } kind;
  std::size_t count;  // Dirty: changed entries; Local: commits beyond the first
};

struct WorktreeStatus {
  WorktreeKind kind;
  std::string name, branch;  // both empty for the seed
  WorktreeState state;
};

// One record of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // the full reference name
  bool bare, prunable;
};

struct TrackedStatus {
  std::vector<WorktreeStatus> worktrees;
  std::vector<std::string> orphans;
  bool initialized = false, git_missing = false;
};

// Asks git about the seed and each of its worktrees, every run limited to
// 500 ms. Never fails: a git that cannot start sets git_missing, any other
// failed run counts as one with empty output. Orphans are the prunable
// entries of the worktree list, then any further names that a prune dry run
// reports on either of its output streams.
TrackedStatus tracked_status(const Home& home);

// The porcelain worktree list; records are separated by blank lines, and a
// record without a "worktree" line yields nothing.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text);

// "refs/heads/a-<name>" is an agent's, "refs/heads/p-<name>" a project's;
// anything else, or an empty name, is neither.
std::optional<std::pair<WorktreeKind, std::string>> classify_branch(std::string_view ref);

// The names in the "Removing worktrees/<name>: <reason>" lines of a verbose
// prune dry run, duplicates kept.
std::vector<std::string> parse_prune_output(std::string_view text);

}  // namespace mox
