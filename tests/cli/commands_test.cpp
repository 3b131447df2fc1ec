// Every command of mox in both output modes, with its exit status, driven as
// a separate process on a home of its own.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/iso_time.hpp"
#include "platform/process.hpp"
#include "stores/git.hpp"
#include "stores/home.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::MoxRun;
using testing::run_mox;

// A home of its own, and no identity inherited from whoever runs the tests.
class Cli : public testing::TempHome {
 protected:
  // A perch as an agent's host leaves it, with a process id in text form so
  // that no test ever asks for a real process to be terminated.
  fs::path offline_perch(std::string_view id, std::string_view state = "listener") {
    auto dir = make_perch(id);
    write(dir / "info.json", testing::perch_record("\"4242\"", state));
    return dir;
  }

  static void expect_json_line(const MoxRun& run, int code, std::string_view json) {
    EXPECT_EQ(run.code, code) << run.err;
    EXPECT_EQ(testing::without_ids(run.out), std::string(json) + "\n");
    EXPECT_EQ(run.err, "");
  }

  static void expect_error_line(const MoxRun& run, std::string_view text) {
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }

  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

TEST_F(Cli, SendQueuesForAnOfflinePerchAndRecvTakesItOnce) {
  offline_perch("alice");
  auto human = run_mox({"send", "alice", "hello", "there", "--from", "bob"});
  EXPECT_EQ(human.code, 0);
  EXPECT_EQ(testing::without_ids(human.out), "queued for alice (offline)\n");
  expect_json_line(run_mox({"send", "alice", "  second  ", "--json"}), 0,
                   R"({"target":"alice","status":"queued","queued":true})");
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));

  auto peek = run_mox({"recv", "alice", "--peek"});
  EXPECT_EQ(peek.code, 0);
  EXPECT_NE(testing::without_ids(peek.out).find("bob: hello there\n"), std::string::npos) << peek.out;
  EXPECT_NE(testing::without_ids(peek.out).find("(no sender): second\n"), std::string::npos) << peek.out;

  auto taken = run_mox({"recv", "alice", "--json"});
  EXPECT_EQ(taken.code, 0) << taken.err;
  auto json = nlohmann::json::parse(taken.out);
  EXPECT_EQ(json["perch"], "alice");
  ASSERT_EQ(json["messages"].size(), 2u);
  EXPECT_EQ(json["messages"][0]["from"], "bob");
  EXPECT_EQ(json["messages"][0]["body"], "hello there");
  EXPECT_EQ(json["messages"][1]["from"], "");
  EXPECT_EQ(json["messages"][1]["body"], "second");  // trimmed by send
  EXPECT_LT(json["messages"][0]["id"], json["messages"][1]["id"]);
  EXPECT_FALSE(path_exists(moxery() / "alice" / ".has-messages"));

  EXPECT_EQ(run_mox({"recv", "alice"}).out, "no messages for alice\n");
  expect_json_line(run_mox({"recv", "alice", "--json"}), 0, R"({"perch":"alice","messages":[]})");
}

// A perch whose agent left long ago: the human line says when it was last
// seen; the JSON record is the same as for any queued message.
TEST_F(Cli, SendToAPerchLeftLongAgoSaysWhenItWasLastSeen) {
  struct Case {
    const char* id;
    std::chrono::hours ago;
    const char* note;
  };
  const Case cases[] = {
      {"gone", std::chrono::hours(3 * 24 + 5), ", 3 days ago)\n"},
      {"napping", std::chrono::hours(2), ", 2 hours ago)\n"},
      {"just-left", std::chrono::hours(0), ""},
  };
  for (const auto& c : cases) {
    const auto dir = offline_perch(c.id);
    write(dir / ".last-seen", "");
    const auto then = fs::file_time_type::clock::now() - c.ago;
    fs::last_write_time(dir / ".last-seen", then);
    const auto seen = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(then).time_since_epoch()).count();
    auto human = run_mox({"send", c.id, "are you there?"});
    EXPECT_EQ(human.code, 0) << human.err;
    const auto expected = *c.note == '\0' ? "queued for " + std::string(c.id) + " (offline)\n"
                                           : "queued for " + std::string(c.id) + " (offline; last seen " +
                                                 iso8601_utc(seen) + c.note;
    EXPECT_EQ(testing::without_ids(human.out), expected) << c.id;
    expect_json_line(run_mox({"send", c.id, "again", "--json"}), 0,
                     R"({"target":")" + std::string(c.id) + R"(","status":"queued","queued":true})");
  }
}

// recv finds the caller's perch as send and leave do: its argument, else MOX.
TEST_F(Cli, RecvWithoutAnIdReadsTheCallersPerch) {
  offline_perch("alice");
  ASSERT_EQ(run_mox({"send", "alice", "for", "alice"}).code, 0);
  expect_error_line(run_mox({"recv"}), "which perch? Name it, or set MOX");
  EnvGuard me("MOX", "alice");
  auto taken = run_mox({"recv"});
  EXPECT_EQ(taken.code, 0) << taken.err;
  EXPECT_NE(taken.out.find("for alice"), std::string::npos) << taken.out;
}

// On Windows too, where a slash often begins an option.
TEST_F(Cli, WordsThatBeginWithASlashAreText) {
  offline_perch("alice");
  expect_json_line(run_mox({"send", "alice", "/tmp/x", "is", "/ready", "--json"}), 0,
                   R"({"target":"alice","status":"queued","queued":true})");
  auto taken = run_mox({"recv", "alice", "--json"});
  ASSERT_EQ(taken.code, 0) << taken.err;
  EXPECT_EQ(nlohmann::json::parse(taken.out)["messages"][0]["body"], "/tmp/x is /ready");
  EXPECT_EQ(run_mox({"send", "/alice", "hi"}).code, 2);  // an id, and not one a perch may have
}

TEST_F(Cli, SendReadsStandardInputForADashAndTakesTheSenderFromMox) {
  offline_perch("alice");
  EnvGuard me("MOX", "carol");
  auto sent = run_mox({"send", "alice", "-"}, "first line\nsecond line\n");
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto json = nlohmann::json::parse(run_mox({"recv", "alice", "--json"}).out);
  ASSERT_EQ(json["messages"].size(), 1u);
  EXPECT_EQ(json["messages"][0]["from"], "carol");
  EXPECT_EQ(json["messages"][0]["body"], "first line\nsecond line");
}

TEST_F(Cli, SendFailuresExitWithOne) {
  offline_perch("alice");
  // No such perch, in both modes; nothing is created for it.
  expect_error_line(run_mox({"send", "ghost", "hi"}), "no perch named ghost");
  expect_json_line(run_mox({"send", "ghost", "hi", "--json"}), 1,
                   R"({"target":"ghost","status":"no_perch","queued":false})");
  EXPECT_FALSE(path_exists(moxery() / "ghost"));
  // A message of blanks only, from the command line or standard input.
  expect_error_line(run_mox({"send", "alice", " ", "\t"}), "empty");
  expect_json_line(run_mox({"send", "alice", "-", "--json"}, " \n\n "), 1,
                   R"({"target":"alice","status":"empty_message","queued":false})");
  // A sender in MOX that would forge the first line of a framed message.
  {
    EnvGuard sender("MOX", "bob\nevil");
    expect_error_line(run_mox({"send", "alice", "hi"}), "not a valid perch id");
  }
  // Bytes that are not UTF-8.
  expect_error_line(run_mox({"send", "alice", "-"}, "bad \xff byte"), "UTF-8");
  EXPECT_EQ(run_mox({"recv", "alice", "--peek"}).out, "no messages for alice\n");
}

// Ids that no command may make a perch of or address, each refused with exit
// status 2 and the rule, before anything is made: reserved names, control and
// other non-printing characters, and ids that are not one bare shell word.
TEST_F(Cli, IdsThatBreakTheRuleAreRefusedWithTwo) {
  offline_perch("alice");
  const std::string bad[] = {".registry", ".hidden", "..", "*", "a/b", "a\x1b]0;owned\x07", "tab\there",
                             "zero\xe2\x80\x8bwidth", "rtl\xe2\x80\xaex", "two words", "a;b", "$HOME", "a'b"};
  for (const auto& id : bad) {
    std::vector<std::vector<std::string>> lines = {
        {"join", id}, {"listen", id, "--count", "1"}, {"mcp", "--id", id}, {"send", "alice", "hi", "--from", id}};
    if (id != "*") lines.push_back({"send", id, "hi"});
    for (const auto& line : lines) {
      auto run = run_mox(line, "");
      EXPECT_EQ(run.code, 2) << line[0] << " " << id << ": " << run.err;
      EXPECT_EQ(run.out, "") << line[0] << " " << id;
      EXPECT_NE(run.err.find("not beginning with '.'"), std::string::npos) << line[0] << " " << id << ": " << run.err;
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << line[0] << " " << id;  // shown escaped
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << line[0] << " " << id << ": " << run.err;
    }
  }
  // A remote target is checked by the same rule before any relay is asked.
  EXPECT_EQ(run_mox({"send", "bob\n@build", "hi"}).code, 2);
  EXPECT_EQ(run_mox({"send", ".registry@build", "hi"}).code, 2);
  // Nothing was made, and the home still works.
  EXPECT_FALSE(path_exists(moxery() / "*"));
  EXPECT_FALSE(path_exists(moxery() / "two words"));
  EXPECT_EQ(run_mox({"recv", "alice", "--peek"}).out, "no messages for alice\n");
}

// A perch made before the rule, with a name it now refuses, is still listed
// and can still be stopped.
TEST_F(Cli, AnOldPerchWithARefusedNameStillListsAndStops) {
  offline_perch("two words");
  auto listed = run_mox({"list", "--json"});
  EXPECT_NE(listed.out.find(R"("id":"two words")"), std::string::npos) << listed.out;
  auto stopped = run_mox({"stop", "two words"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped two words\n");
}

TEST_F(Cli, RecvShowsTerminalControlsEscaped) {
  offline_perch("alice");
  ASSERT_EQ(run_mox({"send", "alice", "\x1b]0;title\x07red\rx", "--from", "bob"}).code, 0);
  auto shown = run_mox({"recv", "alice", "--peek"});
  EXPECT_NE(testing::without_ids(shown.out).find("bob: \\x1b]0;title\\x07red\\rx\n"), std::string::npos) << shown.out;
  auto json = nlohmann::json::parse(run_mox({"recv", "alice", "--json"}).out);
  EXPECT_EQ(json["messages"][0]["body"], "\x1b]0;title\x07red\rx");  // the record keeps the text
}

// Plain text is shown as it is; every further line of a body is indented
// under the first; a control anywhere is escaped, plain text around it kept.
TEST_F(Cli, RecvShowsEachBodyAsTextALineAtATime) {
  const struct {
    std::string body, shown;
  } cases[] = {
      {"plain words, 42 & ~", "bob: plain words, 42 & ~\n"},
      {"a\tb", "bob: a\tb\n"},
      {"one\ntwo\nthree", "bob: one\n    two\n    three\n"},
      {"del\x7f here", "bob: del\\x7f here\n"},
      {"caf\u00e9\u009b", "bob: caf\u00e9\\u{009b}\n"},
  };
  for (const auto& c : cases) {
    offline_perch("alice");
    ASSERT_EQ(run_mox({"send", "alice", c.body, "--from", "bob"}).code, 0) << c.body;
    auto shown = testing::without_ids(run_mox({"recv", "alice"}).out);
    // bob is only named, not held by the sending process.
    EXPECT_EQ(shown.substr(shown.find("  ") + 2), "(unverified) " + std::string(c.shown)) << c.body;
  }
}

TEST_F(Cli, RecvRefusesInvalidAndUnknownPerches) {
  expect_error_line(run_mox({"recv", "a:b"}), "invalid perch id");
  expect_error_line(run_mox({"recv", ".."}), "invalid perch id");
  expect_error_line(run_mox({"recv", "nobody"}), "no perch named nobody");
  EXPECT_FALSE(path_exists(moxery() / "nobody"));
}

TEST_F(Cli, ListShowsATableOrTheRecord) {
  auto online = make_perch("a");
  write(online / "info.json", testing::perch_record(platform::current_process_id(), "live"));
  write(online / "ready", "");
  offline_perch("b");
  ASSERT_EQ(run_mox({"send", "b", "hi"}).code, 0);

  auto table = run_mox({"list"});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.out,
            "ID  STATE     STATUS   LIVE  PENDING\n"
            "a   live      online   yes         0\n"
            "b   listener  offline  no          1\n");
  expect_json_line(run_mox({"list", "--json"}), 0,
                   R"({"online":[{"id":"a","pending":0,"state":"live","online":true,"is_live":true}],)"
                   R"("offline":[{"id":"b","pending":1,"state":"listener","online":false,"is_live":false}]})");
  expect_json_line(run_mox({"list", "--online", "--json"}), 0,
                   R"({"online":[{"id":"a","pending":0,"state":"live","online":true,"is_live":true}],"offline":[]})");
}

TEST_F(Cli, ListOfAnEmptyHome) {
  EXPECT_EQ(run_mox({"list"}).out, "no perches\n");
  expect_json_line(run_mox({"list", "--live", "--psyches", "--json"}), 0, R"({"online":[],"offline":[]})");
}

TEST_F(Cli, StopOneOrAll) {
  offline_perch("a");
  offline_perch("b", "working");
  auto one = run_mox({"stop", "a"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "stopped a\n");
  expect_json_line(run_mox({"stop", "nobody", "--json"}), 0, R"({"stopped":["nobody"],"mode":"single"})");

  auto all = run_mox({"stop", "--all", "--json"});
  EXPECT_EQ(all.code, 0);
  auto json = nlohmann::json::parse(all.out);
  EXPECT_EQ(json["mode"], "all");
  EXPECT_EQ(json["stopped"].size(), 2u);  // a is kept, b (working) removed
  EXPECT_TRUE(path_exists(moxery() / "a" / "info.json"));
  EXPECT_FALSE(path_exists(moxery() / "b"));
}

TEST_F(Cli, StopFailuresExitWithOne) {
  expect_error_line(run_mox({"stop"}), "stop requires an ID or --all");
  expect_error_line(run_mox({"stop", "--json"}), "stop requires an ID or --all");
  expect_error_line(run_mox({"stop", "a\\b"}), "invalid perch id");
  // Refused before anything is touched: a home that is not there stays so.
  const auto fresh = home() / "fresh";
  EnvGuard guard("JARN_HOME", path_to_text(fresh));
  expect_error_line(run_mox({"stop"}), "stop requires an ID or --all");
  EXPECT_FALSE(path_exists(fresh));
}

TEST_F(Cli, DoctorOnAFreshHomeFailsTheLayoutCheck) {
  auto human = run_mox({"doctor"});
  EXPECT_EQ(human.code, 1);
  EXPECT_EQ(human.out.rfind("fail  jarn layout", 0), 0u) << human.out;
  EXPECT_NE(human.out.find("\nwarn  env vars"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find(" fail\n"), std::string::npos) << human.out;

  auto json_run = run_mox({"doctor", "--json"});
  EXPECT_EQ(json_run.code, 1);
  EXPECT_EQ(json_run.out.find('\n'), json_run.out.size() - 1);
  auto json = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(json["checks"][0]["name"], "jarn layout");
  EXPECT_EQ(json["checks"][1]["name"], "env vars");
  EXPECT_EQ(json["pass_count"].get<unsigned>() + json["warn_count"].get<unsigned>() +
                json["fail_count"].get<unsigned>(),
            json["checks"].size());
}

// The layout directories that only other tools make: the report says what
// --fix does about them, and --fix turns the failure into a pass.
TEST_F(Cli, DoctorFixTurnsAFreshHomesLayoutFailureIntoAPass) {
  auto found = run_mox({"doctor"});
  EXPECT_EQ(found.out.rfind("fail  jarn layout", 0), 0u) << found.out;
  EXPECT_NE(found.out.find("missing: moxery, psyches/tracked, pulses, status, logs_latest (--fix creates them)\n"),
            std::string::npos)
      << found.out;
  auto plain = nlohmann::json::parse(run_mox({"doctor", "--json"}).out);
  // As before: the JSON detail names what is missing (the first run made
  // moxery and status), and no hint.
  const auto missing = plain["checks"][0]["detail"].get<std::string>();
  EXPECT_TRUE(missing.starts_with("missing: ") && missing.ends_with("pulses, logs_latest")) << missing;
  EXPECT_EQ(plain["checks"][0]["status"], "fail");

  auto fixed = nlohmann::json::parse(run_mox({"doctor", "--fix", "--json"}).out);
  EXPECT_EQ(fixed["checks"][0]["status"], "pass") << fixed.dump();
  EXPECT_EQ(fixed["checks"][0]["detail"],
            "created " + missing.substr(std::string_view("missing: ").size()) + " at " + path_to_text(home()));
  auto after = nlohmann::json::parse(run_mox({"doctor", "--json"}).out);
  EXPECT_EQ(after["checks"][0]["status"], "pass") << after.dump();
}

TEST_F(Cli, DoctorWithNothingFailingExitsWithZero) {
  // Without git the tracked check fails (as under Wine).
  if (!run_git({"--version"}, std::nullopt, std::chrono::seconds(10))) GTEST_SKIP() << "git cannot be run";
  for (const char* dir : {"moxery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home() / dir);
  }
  EnvGuard me("MOX", "alice");
  EnvGuard live("LIVE", "1");
  auto run = run_mox({"doctor", "--fix"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find(" 0 fail\n"), std::string::npos) << run.out;
}

TEST_F(Cli, WhoamiReadsTheEnvironment) {
  expect_error_line(run_mox({"whoami"}), "MOX");
  expect_error_line(run_mox({"whoami", "--json"}), "MOX");
  EnvGuard me("MOX", "alice");
  EXPECT_EQ(run_mox({"whoami"}).out, "alice\n");
  expect_json_line(run_mox({"whoami", "--json"}), 0, R"({"mox_id":"alice","is_live":false})");
  EnvGuard live("LIVE", "");
  EXPECT_EQ(run_mox({"whoami"}).out, "alice (live)\n");
  expect_json_line(run_mox({"whoami", "--json"}), 0, R"({"mox_id":"alice","is_live":true})");
}

TEST_F(Cli, AHomeThatCannotBeMadeIsOneLineAndExitStatusOne) {
  write(home() / "file", "");
  EnvGuard blocked("JARN_HOME", path_to_text(home() / "file" / "home"));
  for (const char* mode : {"", "--json"}) {
    std::vector<std::string> args = {"list"};
    if (*mode != '\0') args.emplace_back(mode);
    expect_error_line(run_mox(args), "Failed to create JARN_HOME directory: ");
  }
}

}  // namespace
}  // namespace mox
