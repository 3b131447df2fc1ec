// The doctor's check of the tracked directory: the seed repository, its agent
// and project worktrees, and its orphan worktrees.
#include <chrono>
#include <string>
#include <vector>

#include "commands/doctor/doctor.hpp"
#include "stores/git.hpp"
#include "stores/home.hpp"
#include "stores/tracked.hpp"

namespace mox {
namespace {

constexpr std::chrono::milliseconds kGitLimit{500};
// The blank after \x92 also ends the hex escape, which would otherwise take in any hex digit that
// followed.
constexpr std::string_view kArrow = " \xe2\x86\x92 ";  // U+2192 between blanks

std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean: return "clean";
    case WorktreeState::Kind::Dirty: return "dirty (" + std::to_string(state.count) + " modified)";
    case WorktreeState::Kind::Local: return std::to_string(state.count) + " local";
  }
  // Reached only by a value outside the enumerators.
  return "clean";
}

// Only a dirty worktree warns; local ones pass with their count in the text. Agent "a" on branch
// "b" with 3 modified files gives the name "tracked:agent:a" and the detail "a → b → dirty (3
// modified)".
CheckResult worktree_result(const WorktreeStatus& worktree, const std::string& seed) {
  if (worktree.kind == WorktreeKind::Seed) return {"tracked", "seed initialized at " + seed, CheckStatus::Pass};
  auto label = worktree.kind == WorktreeKind::Agent ? "agent" : "project";
  auto status = worktree.state.kind == WorktreeState::Kind::Dirty ? CheckStatus::Warn : CheckStatus::Pass;
  auto detail = worktree.name + std::string(kArrow) + worktree.branch + std::string(kArrow) + state_text(worktree.state);
  return {"tracked:" + std::string(label) + ":" + worktree.name, detail, status};
}

// Removes the records of every prunable worktree of the seed, however recent.
CheckResult prune_orphans(const std::string& seed, std::size_t orphans) {
  // Without --expire=now git would apply its configured expiry and could leave recent records in
  // place.
  auto pruned = run_git({"-C", seed, "worktree", "prune", "--expire=now"}, std::nullopt, kGitLimit);
  if (!pruned) return {"tracked", "prune failed: " + to_string(pruned.error()), CheckStatus::Warn};
  // The number is the caller's count from before the prune, not one that git reports.
  return {"tracked", "pruned " + std::to_string(orphans) + " orphan worktree(s)", CheckStatus::Pass};
}

}  // namespace

std::vector<CheckResult> check_tracked(const Home& home, bool fix) {
  auto status = tracked_status(home);
  // Tested before initialized, so that a missing git is reported as a failure and not as a
  // repository still to be made.
  if (status.git_missing) {
    return {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional).", CheckStatus::Fail}};
  }
  if (!status.initialized) {
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)", CheckStatus::Pass}};
  }
  auto seed = path_to_text(home.seed());
  std::vector<CheckResult> results;
  for (const auto& worktree : status.worktrees) results.push_back(worktree_result(worktree, seed));
  for (const auto& orphan : status.orphans) {
    results.push_back({"tracked", "orphan worktree at seed/worktrees/" + orphan + " (run --fix to prune)", CheckStatus::Warn});
  }
  // Comes after the orphans' own lines, which stay warnings: 2 orphans with --fix give two
  // warnings and then the result of a single prune, which covers them together.
  if (fix && !status.orphans.empty()) results.push_back(prune_orphans(seed, status.orphans.size()));
  return results;
}

}  // namespace mox
