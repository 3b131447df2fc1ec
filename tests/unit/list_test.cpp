/*
 * Checks how list() sorts perches into online and offline and fills in their details. Each perch
 * is a directory built from up to three parts: a `ready` marker, an info.json record and a spool.
 * Together, marker and recorded processes decide online, the record gives the state, and the spool
 * gives the pending count. The three flags passed to list() are online only, live only and include
 * psyches.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/perches/list.hpp"
#include "platform/process.hpp"
#include "stores/spool.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {


class List : public testing::TempHome {
 protected:
  // The test's own process, which is certain to be running; testing::kFreePid serves as its
  // opposite in the records below.
  std::uint32_t self() const { return platform::current_process_id(); }

  // A perch with an optional `ready` marker and an optional record.
  fs::path perch(std::string_view id, bool ready, std::optional<std::string> record) {
    // Either part may be missing: the marker counts by its existence, so it is written empty, and
    // std::nullopt leaves the perch without a record.
    auto dir = make_perch(id);
    if (ready) write(dir / "ready", "");
    if (record) write(dir / "info.json", *record);
    return dir;
  }

  // Keeps the order it is given, so comparing the ids checks the sorting as well as the
  // membership.
  static std::vector<std::string> ids(const std::vector<PerchInfo>& perches) {
    std::vector<std::string> result;
    for (const auto& perch : perches) result.push_back(perch.id);
    return result;
  }
};

using Ids = std::vector<std::string>;

TEST_F(List, AnEmptyOrFreshMoxeryListsNothing) {
  auto outcome = list(false, false, true);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
  EXPECT_TRUE(fs::is_directory(moxery()));
}

// No two ids differ only in case: Windows file names would not.
TEST_F(List, SortsByCodePointAndSkipsPlainFiles) {
  for (const char* id : {"b", "\xc3\xa9", "a", "ab", "Q", "_"}) perch(id, true, std::nullopt);
  // Plain files lying beside the perch directories must not be taken for perches.
  write(moxery() / ".registry", "");
  write(moxery() / ".session-cache", "");
  // Recorded but without the marker, so these two land in the offline list, which is sorted on its
  // own.
  for (const char* id : {"z", "Y"}) perch(id, false, testing::perch_record(testing::kFreePid));
  auto outcome = list(false, false, false);
  // Upper case comes before "_" and that before lower case (0x51, 0x5F, 0x61); "a" precedes the
  // longer "ab"; the two-byte UTF-8 letter follows the ASCII ones.
  EXPECT_EQ(ids(outcome.online), (Ids{"Q", "_", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(ids(outcome.offline), (Ids{"Y", "z"}));
}

TEST_F(List, FillsEachEntryFromItsRecordMarkerAndSpool) {
  // A marker alone is enough to be online; without a record the state is reported as "unknown".
  perch("norecord", true, std::nullopt);
  perch("listener", true, testing::perch_record(self()));
  // Its process runs, but without the marker it is offline.
  perch("live", false, testing::perch_record(self(), "live"));
  perch("hidden", false, std::nullopt);  // neither online nor recorded
  ASSERT_TRUE(enqueue_message("norecord", "a", "one", moxery()));
  ASSERT_TRUE(enqueue_message("norecord", "a", "two", moxery()));
  ASSERT_TRUE(enqueue_message("live", "a", "one", moxery()));

  auto outcome = list(false, false, false);
  ASSERT_EQ(outcome.online.size(), 2u);
  const auto& listener = outcome.online[0];
  const auto& unknown = outcome.online[1];
  EXPECT_EQ(listener.id, "listener");
  EXPECT_EQ(listener.state, "listener");
  EXPECT_EQ(listener.pending, 0u);
  EXPECT_TRUE(listener.online);
  // is_live follows the recorded state and not the process: this perch is online yet not live,
  // while the one named "live" is offline and still live.
  EXPECT_FALSE(listener.is_live);
  EXPECT_EQ(unknown.id, "norecord");
  EXPECT_EQ(unknown.state, "unknown");
  EXPECT_EQ(unknown.pending, 2u);
  EXPECT_TRUE(unknown.online);
  EXPECT_FALSE(unknown.is_live);
  ASSERT_EQ(outcome.offline.size(), 1u);
  const auto& live = outcome.offline[0];
  EXPECT_EQ(live.id, "live");
  EXPECT_EQ(live.state, "live");
  EXPECT_EQ(live.pending, 1u);
  EXPECT_FALSE(live.online);
  EXPECT_TRUE(live.is_live);
}

TEST_F(List, FiltersByStateOnlineAndLive) {
  // Gives each state one online and one offline perch, so a filter that drops a state shows in
  // both lists.
  for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
    perch(std::string("on-") + state, true, testing::perch_record(self(), state));
    perch(std::string("off-") + state, false, testing::perch_record(testing::kFreePid, state));
  }
  perch("on-unknown", true, std::nullopt);
  struct Case {
    bool online_only, live_only, include_psyches;
    Ids online, offline;
  };
  // "spine", "touch" and "working" appear under no combination of flags. Including psyches adds
  // "psyche" alone, and live only overrides it, as the fifth row shows. "on-unknown" has no
  // record, so it passes until live only is asked for.
  const Case cases[] = {
      {false, false, false, {"on-capsule", "on-listener", "on-live", "on-unknown"},
       {"off-capsule", "off-listener", "off-live"}},
      {false, false, true, {"on-capsule", "on-listener", "on-live", "on-psyche", "on-unknown"},
       {"off-capsule", "off-listener", "off-live", "off-psyche"}},
      {true, false, true, {"on-capsule", "on-listener", "on-live", "on-psyche", "on-unknown"}, {}},
      {false, true, false, {"on-live"}, {"off-live"}},
      {false, true, true, {"on-live"}, {"off-live"}},
      {true, true, false, {"on-live"}, {}},
  };
  for (const auto& c : cases) {
    auto outcome = list(c.online_only, c.live_only, c.include_psyches);
    // Labels a failure with the three flags as digits, such as "010" for live only.
    auto flags = std::to_string(c.online_only) + std::to_string(c.live_only) + std::to_string(c.include_psyches);
    EXPECT_EQ(ids(outcome.online), c.online) << flags;
    EXPECT_EQ(ids(outcome.offline), c.offline) << flags;
    for (const auto& info : outcome.online) EXPECT_TRUE(info.online) << info.id;
    for (const auto& info : outcome.offline) EXPECT_FALSE(info.online) << info.id;
  }
}

TEST_F(List, JudgesOnlineByTheRecordedProcesses) {
  // The marker was left behind, but the recorded process is not running, so the perch is offline.
  perch("dead", true, testing::perch_record(testing::kFreePid));
  // The last argument records a parent process; one that runs keeps the perch online although its
  // own process is gone.
  perch("dead-parent-alive", true, testing::perch_record(testing::kFreePid, "listener", self()));
  // A pid that is text names no process to check, so the marker decides.
  perch("text-pid", true, testing::perch_record("\"unknown\""));
  perch("alive-no-ready", false, testing::perch_record(self()));
  auto outcome = list(false, false, false);
  EXPECT_EQ(ids(outcome.online), (Ids{"dead-parent-alive", "text-pid"}));
  EXPECT_EQ(ids(outcome.offline), (Ids{"alive-no-ready", "dead"}));
}

TEST_F(List, AnUnusableSpoolCountsAsNoPendingMessages) {
  auto dir = perch("bob", true, testing::perch_record(self()));
  // A directory where the database file belongs makes the spool impossible to open. The perch must
  // still be listed, with a count of 0, instead of vanishing or failing the whole listing.
  fs::create_directory(dir / "spool.db");
  auto outcome = list(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].id, "bob");
  EXPECT_EQ(outcome.online[0].pending, 0u);
}

}  // namespace
}  // namespace mox
