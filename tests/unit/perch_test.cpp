/*
 * Pins down which perch ids are accepted, which paths are built from them, and when a perch counts
 * as online. The id checks are pure functions, tested without a home; the path, online and marker
 * tests run in a temporary home and look at the file system afterwards, because creating nothing
 * for a bad or absent perch is part of the contract. The online tests combine two files, the ready
 * marker and the JSON record, with the liveness of the process ids that the record names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"
#include "stores/perch_record.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using Perch = testing::TempHome;

TEST(PerchId, Rule) {
  // Dots alone are not the problem: "..." is an ordinary name, while "." and ".." would walk the
  // directory tree.
  for (const char* good : {"alice", "a.b", "...", "caf\xc3\xa9", " x ", ".hidden"}) {
    EXPECT_TRUE(is_valid_perch_id(good)) << good;
  }
  // Backslashes and colons are refused on every platform, so an id valid on one system cannot
  // become a path, drive or stream on another.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "C:x", "/", "..\\x", "x:stream"}) {
    EXPECT_FALSE(is_valid_perch_id(bad)) << bad;
  }
  // The explicit length of 5 carries the NUL into the check; as a plain C string this would end at
  // "ab", which is valid.
  EXPECT_FALSE(is_valid_perch_id(std::string_view("ab\0cd", 5)));
}

TEST(PerchId, CreatableRule) {
  for (const char* good : {"alice", "api-3f2a9c1b", "a.b", "x@y", "a_b+c%d,e=f", "caf\xc3\xa9", "\xe6\x97\xa5"}) {
    EXPECT_TRUE(is_creatable_perch_id(good)) << good;
    // Creatable ids must stay a subset of valid ones, or a perch could be created that the lookups
    // then refuse.
    EXPECT_TRUE(is_valid_perch_id(good)) << good;
  }
  const char* bad[] = {
      "", ".", "..", ".registry", ".hidden", "*",       // reserved
      "a/b", "a\\b", "c:",                             // not one path component
      "a\x1b[31m", "tab\there", "nl\nx", "del\x7f",   // control characters
      "c1\xc2\x85x", "soft\xc2\xadhyphen", "zero\xe2\x80\x8bwidth", "rtl\xe2\x80\xaex",
      "bom\xef\xbb\xbf", "nbsp\xc2\xa0x", "pua\xee\x80\x80", "bad\xff",  // non-printing, not UTF-8
      "two words", "a;b", "$HOME", "a'b", "a\"b", "back`tick", "a|b", "a&b", "a>b", "(a)", "a*", "a?",
      "[a]", "{a}", "~a", "#a", "a!b", "a^b",  // not one bare shell word
  };
  for (const char* id : bad) EXPECT_FALSE(is_creatable_perch_id(id)) << id;
  EXPECT_FALSE(is_creatable_perch_id(std::string_view("ab\0cd", 5)));
}

TEST_F(Perch, PathsAreFormedOnlyForValidIds) {
  EXPECT_EQ(perch_dir("alice"), home() / "moxery" / "alice");
  EXPECT_EQ(perch_paths(home() / "moxery", "alice")->ready, home() / "moxery" / "alice" / "ready");
  // Runs after the calls above, so it shows that forming a path leaves the disk alone.
  EXPECT_FALSE(fs::exists(home() / "moxery" / "alice"));  // never the perch itself
  EXPECT_FALSE(perch_dir(".."));
  EXPECT_EQ(ready_path("alice"), home() / "moxery" / "alice" / "ready");
  EXPECT_FALSE(ready_path("a/b"));
  EXPECT_FALSE(fs::exists(home() / "moxery" / "alice" / "ready"));
  EXPECT_FALSE(perch_paths(home() / "moxery", "a/b"));
}

TEST(ProcessLiveness, OwnProcessIsAliveAndZeroIsNot) {
  EXPECT_TRUE(is_process_alive(platform::current_process_id()));
  EXPECT_FALSE(is_process_alive(0));
  // The largest 32-bit value turns into -1 as a signed process id, which POSIX kill takes to mean
  // every process, so an unguarded probe could report it alive.
  EXPECT_FALSE(is_process_alive(4294967295u));
}

// The pid is pasted in as raw JSON: 41 becomes a number, while a caller that wants text must pass
// the quotes too. The closing brace comes last so that the optional parent still lands inside the
// object.
std::string record_with_pid(std::string pid, std::optional<std::uint32_t> parent = std::nullopt) {
  std::string text = R"({"mox_id":"m","started":"s","mode":"d","pid":)" + pid +
                     R"(,"session_id":"x","state":"listener")";
  if (parent) text += R"(,"parent_pid":)" + std::to_string(*parent);
  return text + "}";
}

TEST_F(Perch, OnlineRule) {
  const auto self = std::to_string(platform::current_process_id());
  const auto dead = std::to_string(testing::kFreePid);
  struct Case {
    const char* what;
    bool ready;
    std::optional<std::string> info;
    bool online;
  };
  // Without the marker a perch is offline whatever the record says. With it, only a readable pid
  // that is dead can turn the perch offline, and a live parent still overrides that.
  const Case cases[] = {
      {"ready without record", true, std::nullopt, true},
      {"ready with text pid", true, record_with_pid(R"("dead")"), true},
      {"ready with invalid record", true, std::string("{"), true},
      {"ready with live pid", true, record_with_pid(self), true},
      {"ready, dead pid, no parent", true, record_with_pid(dead), false},
      {"ready, dead pid, live parent", true, record_with_pid(dead, platform::current_process_id()), true},
      {"ready, dead pid, dead parent", true, record_with_pid(dead, testing::kFreePid), false},
      {"no ready, live pid", false, record_with_pid(self), false},
      {"no ready, no record", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto dir = make_perch("p");
    if (c.ready) write(dir / "ready", "");
    if (c.info) write(dir / "info.json", *c.info);
    EXPECT_EQ(perch_is_online("p"), c.online) << c.what;
    EXPECT_EQ(perch_dir_is_online(dir), c.online) << c.what;
    // Every case reuses the perch "p", so a leftover marker or record would decide the next case.
    fs::remove_all(dir);
  }
}

TEST_F(Perch, ADirectoryNamedReadyCountsAsTheMarker) {
  auto dir = make_perch("p");
  fs::create_directory(dir / "ready");
  EXPECT_TRUE(perch_is_online("p"));
}

TEST_F(Perch, InvalidIdIsNeverOnlineAndTouchesNothing) {
  EXPECT_FALSE(perch_is_online(".."));
  EXPECT_FALSE(fs::exists(home() / "moxery"));
}

TEST_F(Perch, TouchHasMessagesLeavesAnEmptyMarker) {
  auto dir = make_perch("p");
  // Starting from a non-empty file shows that touching truncates it; the second half covers a
  // marker that has to be created.
  write(dir / ".has-messages", "old content");
  touch_has_messages("p");
  ASSERT_TRUE(fs::exists(dir / ".has-messages"));
  EXPECT_EQ(fs::file_size(dir / ".has-messages"), 0u);
  fs::remove(dir / ".has-messages");
  touch_has_messages("p");
  EXPECT_EQ(fs::file_size(dir / ".has-messages"), 0u);
}

TEST_F(Perch, TouchHasMessagesCreatesNothingWithoutAPerch) {
  touch_has_messages("ghost");
  // Joined to the moxery directory, this id would land beside it in the home, which is why that
  // place is checked below.
  touch_has_messages("../escape");
  EXPECT_FALSE(fs::exists(home() / "moxery" / "ghost"));
  EXPECT_FALSE(fs::exists(home() / "escape"));
}

}  // namespace
}  // namespace mox
