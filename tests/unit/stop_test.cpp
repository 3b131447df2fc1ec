/*
 * Runs the stop command against a temporary home and checks what is left on disk, which processes
 * ended and what is reported. A test builds a perch directory, writes an info.json whose pid and
 * state steer the outcome, calls stop, stop_one or stop_all, and then looks at the directory
 * again. Where a real process matters, a helper child is started first, its pid goes into the
 * record, and its exit code is read after the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/perches/stop.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using testing::perch_record;
using testing::start_helper;

class Stop : public testing::TempHome {
 protected:
  fs::path cache() const { return moxery() / ".session-cache"; }

  // A perch with every transient file and some that must survive.
  fs::path make_busy_perch(std::string_view id, std::string_view state) {
    // The pid is recorded as a JSON string, which stop does not take for a process, so a test
    // using this perch sees the file handling alone.
    auto dir = make_perch(id);
    write(dir / "info.json", perch_record(R"("not a number")", state));
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) write(dir / marker, "x");
    // Just 1.msg and 2.msg count as messages here. The others are near misses: nothing before the
    // suffix, another case, or a suffix that is not last.
    for (const char* name : {"1.msg", "2.msg", "notes.txt", ".msg", "upper.MSG", "a.msg.bak"}) {
      write(dir / "inbox" / name, "m");
    }
    // A directory with a message's name must survive, so the cleanup cannot go by the name alone.
    fs::create_directories(dir / "inbox" / "folder.msg");
    write(dir / "spool.db", "");
    return dir;
  }

  // Sorted because directory_iterator promises no order; expected lists must be in byte order,
  // with ".msg" before "a.msg.bak".
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(path_to_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The refusal has to come before moxery is created, which a stop with a valid id does even when
// the perch is missing.
TEST_F(Stop, NeedsAnIdOrAllAndTouchesNothingWithout) {
  auto result = stop(std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "stop requires an ID or --all");
  EXPECT_FALSE(fs::exists(moxery()));
}

// With --all the id is not even validated: ".." and "" would be refused on their own. The first
// round removes alice, who has no record, so the later rounds run on an empty moxery.
TEST_F(Stop, AllWinsOverAnId) {
  make_perch("alice");
  for (const char* id : {"alice", "..", ""}) {
    auto result = stop(std::string_view(id), true);
    ASSERT_TRUE(result) << id;
    EXPECT_EQ(result->mode, StopMode::All) << id;
  }
}

// An id becomes a directory name below moxery, so separators, drive prefixes and dot names are
// refused on every platform, backslash and colon included.
TEST_F(Stop, OneRefusesIdsThatAreNotAPlainComponent) {
  for (const char* id : {"", ".", "..", "a\\b", "a/b", "..\\..", "C:", "x:y"}) {
    auto result = stop(std::string_view(id), false);
    ASSERT_FALSE(result) << id;
    EXPECT_NE(result.error().find("invalid perch id"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(moxery()));
}

TEST_F(Stop, OneReportsAMissingPerchAndLeavesNothingBehind) {
  auto result = stop("ghost", false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(result->mode, StopMode::Single);
  EXPECT_TRUE(fs::exists(moxery()));
  EXPECT_FALSE(fs::exists(moxery() / "ghost"));
}

TEST_F(Stop, OneKeepsAPerchWithAStateAndClearsOnlyItsTransientFiles) {
  for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch"}) {
    auto dir = make_busy_perch("keeper", state);
    ASSERT_TRUE(stop_one(Home::resolve(), "keeper")) << state;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"inbox", "info.json", "spool.db"})) << state;
    EXPECT_EQ(names_in(dir / "inbox"), (std::vector<std::string>{".msg", "a.msg.bak", "folder.msg", "notes.txt", "upper.MSG"}))
        << state;
    fs::remove_all(dir);
  }
}

// State names are case-sensitive, so "Live" counts as unknown. The file in the inbox shows that
// the whole directory goes, not just the transient files that a kept perch loses.
TEST_F(Stop, OneRemovesAPerchWithoutAUsableRecordOrThatWasWorking) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no record", std::nullopt},
      {"not JSON", std::string("{not json")},
      {"unknown state", perch_record(1, "Live")},
      {"working", perch_record(R"("text")", "working")},
  };
  for (const auto& [what, record] : cases) {
    auto dir = make_perch("doomed");
    write(dir / "inbox" / "keep.txt", "x");
    if (record) write(dir / "info.json", *record);
    ASSERT_TRUE(stop_one(Home::resolve(), "doomed")) << what;
    EXPECT_FALSE(fs::exists(dir)) << what;
  }
}

TEST_F(Stop, OneTerminatesTheRecordedProcess) {
  auto child = start_helper({"sleep", "60000"});
  auto dir = make_perch("runner");
  write(dir / "info.json", perch_record(child.pid(), "live"));

  ASSERT_TRUE(stop_one(Home::resolve(), "runner"));
  auto exit = child.drain_and_wait();  // returns only because the child was killed
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->code, 0);
  child.release();
  EXPECT_TRUE(fs::exists(dir / "info.json"));
  EXPECT_FALSE(fs::exists(dir / "poison"));
}

// A listener asked with SIGTERM withdraws before it ends; a process that
// ignores the request is still ended, within a second.
TEST_F(Stop, OneAsksFirstAndKillsOnlyAProcessStillThereAfterAMoment) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows offers no request to end another console process";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;  // 128 + the signal that ended it
  };
  const Case cases[] = {
      {"ends when asked", {"sleep", "60000"}, 128 + 15},
      {"ignores the request", {"ignore-term", "60000"}, 128 + 9},
  };
  for (const auto& c : cases) {
    auto child = start_helper(c.args);
    auto dir = make_perch("runner");
    write(dir / "info.json", perch_record(child.pid(), "live"));
    // Without this pause SIGTERM could arrive before the helper ignores it, and the exit code
    // would be 143 instead of 137.
    if (c.code == 128 + 9) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its handler in place
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_one(Home::resolve(), "runner"));
    // The bound is generous for slow machines, yet far below the helper's 60 seconds, so a child
    // that merely ran out its sleep cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    auto exit = child.drain_and_wait();
    ASSERT_TRUE(exit) << c.name;
    EXPECT_EQ(exit->code, c.code) << c.name;
    child.release();
  }
}

// A record is outside input and may name any process: stop never signals the
// system's own, itself or its callers, or another user's, and says so.
TEST_F(Stop, LeavesTheSystemItselfItsCallersAndOtherUsersAlone) {
  struct Case {
    std::string perch;
    std::uint32_t pid;
    std::string reason;
  };
  const auto self = platform::current_process_id();
  std::vector<Case> cases = {
      {"init", 1, "belongs to the system"},
      {"self", self, "this command or one of its parent processes"},
  };
  // A parent with pid 1 is left out: it would be spared as the system's process, with another
  // reason than the one expected here.
  if (auto parent = platform::parent_process_id(self); parent && *parent > 1) {
    cases.push_back({"caller", *parent, "this command or one of its parent processes"});
  }
  std::optional<platform::Child> stranger;
  // The wait below lasts up to 500 times 10 ms, five seconds. Until the identity has changed, the
  // child still counts as our own and stop would end it.
  if (!testing::cannot_act_as_other_user()) {
    stranger = testing::start_as_other_user(testing::helper_program(), {"sleep", "60000"});
    // setpriv takes the other user's identity before it runs the helper.
    for (int i = 0; i < 500 && platform::process_is_own_user(stranger->pid()) != false; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cases.push_back({"stranger", stranger->pid(), "it belongs to another user"});
  }
  // The state "live" keeps each perch in place, so the second stop below finds init's record
  // again.
  for (const auto& c : cases) write(make_perch(c.perch) / "info.json", perch_record(c.pid, "live"));

  // Both calls append to the same list. Init is met twice, by --all and by its id, but must appear
  // once, so the size still equals the number of cases.
  std::vector<SparedProcess> spared;
  ASSERT_TRUE(stop(Home::resolve(), std::nullopt, true, &spared));
  ASSERT_TRUE(stop(Home::resolve(), "init", false, &spared));  // reported once for each perch and process
  ASSERT_EQ(spared.size(), cases.size());
  for (const auto& c : cases) {
    auto found = std::find_if(spared.begin(), spared.end(), [&](const auto& s) { return s.perch == c.perch; });
    ASSERT_NE(found, spared.end()) << c.perch;
    EXPECT_EQ(found->pid, c.pid) << c.perch;
    EXPECT_NE(found->reason.find(c.reason), std::string::npos) << found->reason;
  }
  if (stranger) {
    EXPECT_TRUE(platform::is_process_alive(stranger->pid()));
    platform::terminate_process(stranger->pid());  // our own child
    auto exit = stranger->drain_and_wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 128 + 9);  // ended by us, not by stop's SIGTERM
  }
}

// A pid in quotes is no pid, even when its digits name a running process. The child can answer the
// input with exit code 0 only if stop left it alive.
TEST_F(Stop, OneLeavesAProcessRecordedAsTextAlone) {
  auto child = start_helper({"stdin"}, true);
  auto dir = make_perch("texty");
  write(dir / "info.json", perch_record("\"" + std::to_string(child.pid()) + "\"", "live"));

  ASSERT_TRUE(stop_one(Home::resolve(), "texty"));
  child.write_input("still here");
  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(exit->out, "still here");
  child.release();
}

TEST_F(Stop, OneRemovesASymlinkedPerchButNotWhatItPointsTo) {
  auto outside = testing::make_temp_dir("mox-outside");
  write(outside / "precious.txt", "keep me");
  fs::create_directories(moxery());
  std::error_code ec;
  fs::create_directory_symlink(outside, moxery() / "linked", ec);
  if (ec) {
    fs::remove_all(outside);
    GTEST_SKIP() << "cannot create a directory symlink here: " << ec.message();
  }

  ASSERT_TRUE(stop_one(Home::resolve(), "linked"));  // no record: the perch goes
  // symlink_status looks at the link itself. A plain exists on the path would follow it, and would
  // also report false for a link left dangling after its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(moxery() / "linked")));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  fs::remove_all(outside);
}

// Both names pass as ids, but stop removes directories, not files. The session is still forgotten:
// the cache loses its line for ".registry" and keeps the other.
TEST_F(Stop, OneNeverRemovesAPlainFileOfMoxery) {
  write(moxery() / ".registry", "agents");
  write(cache(), "k\t.registry\nk\tother\n");
  ASSERT_TRUE(stop_one(Home::resolve(), ".registry"));
  ASSERT_TRUE(stop_one(Home::resolve(), ".session-cache"));
  EXPECT_EQ(read_file(moxery() / ".registry"), "agents");
  EXPECT_EQ(read_file(cache()), "k\tother\n");
}

TEST_F(Stop, OneForgetsTheSession) {
  make_perch("agent1");
  write(cache(), "k1\tagent1\nk2\tagent2\nk3\tagent1\n");
  ASSERT_TRUE(stop_one(Home::resolve(), "agent1"));
  EXPECT_EQ(read_file(cache()), "k2\tagent2\n");
}

// A line goes when it ends in a tab and the id, with "\r\n" accepted as a line end. So
// "other\tagent10" stays, as does a bare "agent1" without a tab. Kept lines are written back with
// "\n", even a last one that had no line end.
TEST_F(Stop, ForgetSessionKeepsOnlyLinesNotEndingInTabAndId) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"key\tagent1\r\nother\tagent10", "other\tagent10\n"},
      {"a\tfoo-agent1\nb\tagent1\n", "a\tfoo-agent1\n"},
      {"x y\t\tagent1\nagent1\n", "agent1\n"},
      {"k\tagent1", ""},
      {"k\tagent1\r", "k\tagent1\r\n"},  // a carriage return ends no line by itself
      {"\n\n", "\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    write(cache(), c.before);
    forget_session(Home::resolve(), "agent1");
    EXPECT_EQ(read_file(cache()), c.after) << c.before;
  }
}

// An absent cache is not created. One byte that is not UTF-8 leaves the whole file as it was,
// including the first line, which would otherwise match.
TEST_F(Stop, ForgetSessionLeavesAnAbsentOrUnreadableCacheAlone) {
  forget_session(Home::resolve(), "agent1");
  EXPECT_FALSE(fs::exists(cache()));
  const std::string invalid = "k\tagent1\n\xff\n";
  write(cache(), invalid);
  forget_session(Home::resolve(), "agent1");
  EXPECT_EQ(read_file(cache()), invalid);
}

TEST_F(Stop, AllOnAnEmptyMoxeryStopsNothing) {
  auto outcome = stop_all(Home::resolve());
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_EQ(outcome.mode, StopMode::All);
  EXPECT_TRUE(fs::is_directory(moxery()));
}

TEST_F(Stop, AllHandlesEveryDirectoryAndSkipsPlainFiles) {
  auto child = start_helper({"sleep", "60000"});
  auto kept = make_busy_perch("kept", "live");
  // Replaces the textual pid of make_busy_perch with a real one, so this perch covers both ending
  // a process and clearing files.
  write(kept / "info.json", perch_record(child.pid(), "live"));
  make_perch("bare");  // no record: removed
  auto working = make_perch("working");
  write(working / "info.json", perch_record(R"("x")", "working"));
  write(cache(), "k\tkept\n");
  write(moxery() / ".registry", "");

  auto outcome = stop_all(Home::resolve());
  auto stopped = outcome.stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"bare", "kept", "working"}));
  EXPECT_EQ(outcome.mode, StopMode::All);

  auto exit = child.drain_and_wait();
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->code, 0);
  child.release();

  // The plain .registry file is neither reported as stopped nor removed, while the session cache
  // is deleted as a file, not just emptied of its lines.
  EXPECT_EQ(names_in(moxery()), (std::vector<std::string>{".registry", "kept"}));
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"inbox", "info.json", "spool.db"}));
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace mox
