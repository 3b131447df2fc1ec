/*
 * Checks how git's text output becomes a status of worktrees and orphans. The parsers and the
 * branch classifier are pure functions, tested with tables of input and expected result.
 * tracked_status, which combines them, runs first against a FakeGit with scripted answers, for
 * failures and odd output that are hard to provoke, and then against a real repository. Both
 * fixtures use a temporary home, where the seed must be in place before tracked_status is called
 * for it to report an initialized state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/env.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/tracked.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/seed_repo.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {

// These operators and the PrintTo functions must stand in mox itself. GoogleTest and std::vector
// find them by argument-dependent lookup, which does not look into the unnamed namespace below.
bool operator==(const WorktreeState& a, const WorktreeState& b) { return a.kind == b.kind && a.count == b.count; }
bool operator==(const WorktreeStatus& a, const WorktreeStatus& b) {
  return a.kind == b.kind && a.name == b.name && a.branch == b.branch && a.state == b.state;
}
bool operator==(const WorktreeEntry& a, const WorktreeEntry& b) {
  return a.path == b.path && a.branch == b.branch && a.bare == b.bare && a.prunable == b.prunable;
}
// GoogleTest calls this when an expectation fails; without it the message would show the object's
// raw bytes.
void PrintTo(const WorktreeStatus& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << ", " << s.name << ", " << s.branch << ", state "
      << static_cast<int>(s.state.kind) << "/" << s.state.count << "}";
}
void PrintTo(const WorktreeEntry& e, std::ostream* os) {
  *os << "{" << e.path << ", " << e.branch.value_or("(none)") << ", bare " << e.bare << ", prunable " << e.prunable << "}";
}

namespace {

using testing::FakeGit;

constexpr WorktreeState kClean{WorktreeState::Kind::Clean, 0};
WorktreeState dirty(std::size_t n) { return {WorktreeState::Kind::Dirty, n}; }
// The number is the commit count that git gives less one, so a count of 5 is expected as local(4).
WorktreeState local(std::size_t n) { return {WorktreeState::Kind::Local, n}; }
const WorktreeStatus kSeed{WorktreeKind::Seed, "", "", kClean};

TEST(ParseWorktreeList, ReadsRecordsSeparatedByBlankLines) {
  // Covers "prunable" with and without a reason, and a last record that no blank line closes.
  // HEAD, detached and locked lines leave no trace in the entry.
  const std::string text =
      "worktree /t/seed\nbare\n\n"
      "worktree /t/a-alice\nHEAD 0123abcd\nbranch refs/heads/a-alice\n\n"
      "worktree /t/gone\nHEAD 0123abcd\nbranch refs/heads/a-gone\nprunable gitdir file points to non-existent location\n\n"
      "worktree /t/detached\nHEAD 0123abcd\ndetached\n\n"
      "worktree /t/locked\nbranch refs/heads/p-x\nlocked reason\nprunable\n";
  const std::vector<WorktreeEntry> expected = {
      {"/t/seed", std::nullopt, true, false},
      {"/t/a-alice", "refs/heads/a-alice", false, false},
      {"/t/gone", "refs/heads/a-gone", false, true},
      {"/t/detached", std::nullopt, false, false},
      {"/t/locked", "refs/heads/p-x", false, true},
  };
  EXPECT_EQ(parse_worktree_list(text), expected);

  // The same text with Windows line ends must give equal entries, with no carriage return left in
  // a path or branch.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_worktree_list(crlf), expected);
}

TEST(ParseWorktreeList, LineRules) {
  struct Case {
    const char* text;
    std::vector<WorktreeEntry> entries;
  };
  // A "worktree" line starts an entry and a blank line or the end of the text completes it. A
  // second "worktree" before that replaces the first, so /a is lost and /b takes the later branch,
  // y. White space is trimmed at the end of a line but not at its start, so an indented "bare" is
  // ignored. Keywords must match as whole words: "barely" sets nothing.
  const Case cases[] = {
      {"", {}},
      {"\n\n\n", {}},
      {"branch refs/heads/a-x\nbare\n", {}},  // no path, no entry
      {"worktree /a\nworktree /b\nbranch x\nbranch y\n", {{"/b", "y", false, false}}},
      {"worktree /a b  \t\nbranch refs/heads/a-x \n", {{"/a b", "refs/heads/a-x", false, false}}},
      {"worktree /a\n  bare\n\tprunable\n branch refs/heads/a-x\n", {{"/a", std::nullopt, false, false}}},
      {"worktree /a\nbare  \nprunable\n", {{"/a", std::nullopt, true, true}}},
      {"worktree /a\nbarely\nprunables\nworktree\n", {{"/a", std::nullopt, false, false}}},
      {"worktree /a\n\n\nworktree /b", {{"/a", std::nullopt, false, false}, {"/b", std::nullopt, false, false}}},
      {"worktree /a\r\n\r\nworktree /b\r\n", {{"/a", std::nullopt, false, false}, {"/b", std::nullopt, false, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worktree_list(c.text), c.entries) << c.text;
}

// Just the first prefix after refs/heads/ decides, and the rest is the name, slashes included:
// "a-p-q" is the agent "p-q". An empty rest, another ref namespace or a short branch name gives no
// answer.
TEST(ClassifyBranch, TakesAgentsAndProjectsByPrefix) {
  using Answer = std::optional<std::pair<WorktreeKind, std::string>>;
  const std::pair<const char*, Answer> cases[] = {
      {"refs/heads/a-alice", std::pair{WorktreeKind::Agent, std::string("alice")}},
      {"refs/heads/p-web", std::pair{WorktreeKind::Project, std::string("web")}},
      {"refs/heads/a-x/y-z", std::pair{WorktreeKind::Agent, std::string("x/y-z")}},
      {"refs/heads/a-p-q", std::pair{WorktreeKind::Agent, std::string("p-q")}},
      {"refs/heads/p-a-", std::pair{WorktreeKind::Project, std::string("a-")}},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"refs/heads/main", std::nullopt},
      {"refs/heads/a", std::nullopt},
      {"refs/heads/", std::nullopt},
      {"refs/remotes/a-alice", std::nullopt},
      {"a-alice", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ref, answer] : cases) EXPECT_EQ(classify_branch(ref), answer) << ref;
}

// The line must begin with "Removing", in that case, after optional white space. The name runs
// from behind the first "worktrees/" to a colon, white space or the end, and an empty one is
// dropped. Repeats are kept here, so bob comes out twice; tracked_status has to filter them.
TEST(ParsePruneOutput, TakesNamesFromRemovingLines) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Removing worktrees/bob: gitdir file points to non-existent location", {"bob"}},
      {"  Removing worktrees/bob: x\r\nRemoving worktrees/carol: y\nRemoving worktrees/bob: z\n", {"bob", "carol", "bob"}},
      {"Removing worktrees/dave", {"dave"}},
      {"Removing worktrees/eve and more", {"eve"}},
      {"Removing worktrees/fr\xc2\xa0" "ed", {"fr"}},  // U+00A0 is white space
      {"Removing stale worktrees/gus:x", {"gus"}},
      {"Removing worktrees/worktrees/h: x", {"worktrees/h"}},
      {"Removing worktrees/: nothing", {}},
      {"note: worktrees/bob: removing", {}},
      {"removing worktrees/bob: lower case", {}},
      {"Removing nothing here", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prune_output(c.text), c.names) << c.text;
}

class TrackedStatusByFakeGit : public testing::TempHome {
 protected:
  // A HEAD file is enough for the seed to count as initialized; the scripted git answers the rest.
  void make_seed_head() { write(home() / "psyches" / "tracked" / "seed" / "HEAD", "ref: refs/heads/main\n"); }
};

// An empty PATH hides git. That check must come first, before any directory is created under the
// home.
TEST_F(TrackedStatusByFakeGit, GitMissingStopsBeforeTheSeedIsLookedAt) {
  testing::EnvGuard no_path("PATH", "");
  auto status = tracked_status();
  EXPECT_TRUE(status.git_missing);
  EXPECT_FALSE(status.initialized);
  EXPECT_TRUE(status.worktrees.empty());
  EXPECT_TRUE(status.orphans.empty());
  EXPECT_FALSE(fs::exists(home() / "psyches"));
}

// Even a git that answers with an error is present. The call then creates the tracked directory
// but not the seed in it.
TEST_F(TrackedStatusByFakeGit, AnyOtherVersionResultMeansGitIsPresent) {
  for (const char* rules : {"--version|out git version 2.0", "--version|err broken\\n"}) {
    FakeGit fake(rules);
    auto status = tracked_status();
    EXPECT_FALSE(status.git_missing) << rules;
    EXPECT_FALSE(status.initialized) << rules;  // no seed HEAD yet
    EXPECT_TRUE(fs::is_directory(home() / "psyches" / "tracked"));
    EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "seed"));
  }
}

TEST_F(TrackedStatusByFakeGit, ClassifiesJudgesAndCollectsOrphans) {
  if (platform::is_windows()) GTEST_SKIP() << "under Wine a process can take longer to start than git's 500 ms limit";
  make_seed_head();
  // The seed is reported as such although marked prunable. The detached worktree, main and the
  // nameless "a-" match no agent or project and are dropped. Both orphans are named by the last
  // part of their path, also behind a trailing slash and without a branch. The dry run repeats
  // gone, which is known, and names late twice, which is added once.
  FakeGit fake(
      "--version|out git version 2.0\n"
      "worktree list|out "
      "worktree /t/seed\\nbare\\nprunable\\n\\n"
      "worktree /t/a-alice\\nHEAD 01ab\\nbranch refs/heads/a-alice\\n\\n"
      "worktree /t/gone\\nbranch refs/heads/a-gone\\nprunable gitdir file points to non-existent location\\n\\n"
      "worktree /t/detached\\nHEAD 01ab\\ndetached\\n\\n"
      "worktree /t/main\\nbranch refs/heads/main\\n\\n"
      "worktree /t/nameless\\nbranch refs/heads/a-\\n\\n"
      "worktree /t/p-web\\nbranch refs/heads/p-web\\n\\n"
      "worktree /u/gone/\\nprunable\\n\n"
      "status|out \\n\n"
      "rev-list|out 5\\n\n"
      "worktree prune --dry-run|out Removing worktrees/gone: gone\\n"
      "note: worktrees/late: not removed\\nRemoving worktrees/late: reason\\nRemoving worktrees/late: again\n");
  auto status = tracked_status();
  EXPECT_TRUE(status.initialized);
  EXPECT_FALSE(status.git_missing);
  EXPECT_EQ(status.worktrees, (std::vector<WorktreeStatus>{
                                  kSeed,
                                  {WorktreeKind::Agent, "alice", "a-alice", local(4)},
                                  {WorktreeKind::Project, "web", "p-web", local(4)},
                              }));
  // Both prunable entries are kept although their names are equal; the dry
  // run adds only what is new.
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"gone", "gone", "late"}));
}

TEST_F(TrackedStatusByFakeGit, StateFromStatusLinesAndCommitCount) {
  if (platform::is_windows()) GTEST_SKIP() << "under Wine a process can take longer to start than git's 500 ms limit";
  make_seed_head();
  struct Case {
    const char* status_rule;
    const char* count_rule;
    WorktreeState state;
  };
  // Changed files win over commits: three lines that are not blank give dirty(3) despite a count
  // of 5. Otherwise the count less one decides, so 2 gives local(1) and 1 is clean. A count of 0
  // must not wrap around to a huge number, and text, a negative number or a failed rev-list also
  // means clean. A failed status is taken as no changes, leaving the count of 3 to give local(2).
  const Case cases[] = {
      {"status|out  M a\\n?? b\\n\\n D c\\n", "rev-list|out 5", dirty(3)},
      {"status|out ", "rev-list|out 1\\n", kClean},
      {"status|out ", "rev-list|out 0", kClean},
      {"status|out ", "rev-list|out 2", local(1)},
      {"status|out ", "rev-list|out lots", kClean},
      {"status|out ", "rev-list|out -3", kClean},
      {"status|out ", "rev-list|err fatal: bad revision\\n", kClean},
      {"status|err fatal: not a work tree\\n", "rev-list|out 3", local(2)},
  };
  for (const auto& c : cases) {
    FakeGit fake(std::string("--version|out v\n") +
                 "worktree list|out worktree /t/a-x\\nbranch refs/heads/a-x\\n\n" + c.status_rule + "\n" +
                 c.count_rule + "\nworktree prune|out \n");
    auto status = tracked_status();
    ASSERT_EQ(status.worktrees.size(), 1u) << c.status_rule << " / " << c.count_rule;
    EXPECT_EQ(status.worktrees[0].state, c.state) << c.status_rule << " / " << c.count_rule;
  }
}

TEST_F(TrackedStatusByFakeGit, FailedListAndPruneGiveNothing) {
  make_seed_head();
  // One rule answers both the list and the prune call with an error. The seed's HEAD alone still
  // makes the state initialized.
  FakeGit fake("--version|out v\nworktree|err fatal: locked\\n");
  auto status = tracked_status();
  EXPECT_TRUE(status.initialized);
  EXPECT_TRUE(status.worktrees.empty());
  EXPECT_TRUE(status.orphans.empty());
}

class TrackedStatusOfRealRepo : public testing::TempHome {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!testing::real_git_available()) GTEST_SKIP() << "git cannot be run here";
  }
};

TEST_F(TrackedStatusOfRealRepo, NoSeedMeansNotInitialized) {
  auto status = tracked_status();
  EXPECT_FALSE(status.initialized);
  EXPECT_FALSE(status.git_missing);
  EXPECT_TRUE(status.worktrees.empty());
}

TEST_F(TrackedStatusOfRealRepo, ReportsEveryAgentAndProjectWorktree) {
  testing::SeedRepo repo;
  repo.add_worktree("a-alice", "a-alice");
  auto web = repo.add_worktree("p-web", "p-web");
  write(web / "one.txt", "1");
  write(web / "two.txt", "2");
  auto bob = repo.add_worktree("a-bob", "a-bob");
  testing::SeedRepo::commit(bob, 3);
  auto carol = repo.add_worktree("a-carol", "a-carol");
  // Deleting the directory behind git's back leaves the record in the seed, which makes the
  // worktree prunable.
  fs::remove_all(carol);
  repo.add_detached("detached");
  repo.add_worktree("feature", "feature");
  // A record without its gitdir file: git leaves it out of the list, and
  // its prune dry run names it on standard error only.
  fs::create_directories(repo.seed() / "worktrees" / "junk");

  auto status = tracked_status();
  EXPECT_TRUE(status.initialized);
  EXPECT_FALSE(status.git_missing);
  ASSERT_FALSE(status.worktrees.empty());
  EXPECT_EQ(status.worktrees.front(), kSeed);  // git lists the seed first
  auto listed = status.worktrees;
  // Sorting by name makes the comparison independent of git's order; the seed has an empty name
  // and comes first.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(listed, (std::vector<WorktreeStatus>{
                        kSeed,
                        {WorktreeKind::Agent, "alice", "a-alice", kClean},
                        {WorktreeKind::Agent, "bob", "a-bob", local(3)},
                        {WorktreeKind::Project, "web", "p-web", dirty(2)},
                    }));
  // The orphan is "a-carol", the directory's name, not the agent's name "carol". Junk can be found
  // only if the dry run's standard error is read too.
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"a-carol", "junk"}));
}

}  // namespace
}  // namespace mox
