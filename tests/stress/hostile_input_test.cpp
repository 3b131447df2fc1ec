// Input made to mislead: perch ids that climb out of moxery or name what no
// system can hold, file names that are not text, records of many megabytes,
// and registry addresses that are names rather than numbers.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <string>
#include <vector>
#include <set>

#include <nlohmann/json.hpp>

#include "base/socket_address.hpp"
#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "stores/file_io.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/messaging/send.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "stores/wire.hpp"
#include "stress/stress_support.hpp"
#include "stores/perch_paths.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_mox;

// Every path under `root`, as text, with the size of each file.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto text = path_to_text(fs::relative(entry.path(), root));
    if (entry.is_regular_file()) text += " " + std::to_string(entry.file_size());
    paths.insert(text);
  }
  return paths;
}

class Hostile : public testing::TempHome {
 protected:
  testing::EnvGuard mox_{"MOX", std::nullopt};
  testing::EnvGuard live_{"LIVE", std::nullopt};
};

// Ids that would reach outside moxery, or that no file system can hold, name
// no perch for any command, and nothing anywhere is created or removed.
TEST_F(Hostile, IdsThatAreNoPlainNameReachNothing) {
  // A perch in all but place: beside moxery, where "../outside" would lead.
  const auto outside = home() / "outside";
  write(outside / "info.json", testing::perch_record("\"4242\""));
  write(outside / "ready", "");
  fs::create_directories(moxery());
  const auto escape = home().parent_path() / (path_to_text(home().filename()) + "-escape");
  const std::string ids[] = {
      "..", ".", "../outside", "..\\outside", "../../" + path_to_text(escape.filename()), "a/b", "a\\b",
      path_to_text(outside), "outside/", "C:", "C:\\outside", "c:outside", "\\\\?\\C:\\outside",
      "//server/share", std::string(256, 'a'), std::string(5000, 'b'),
  };
  const auto before = tree(home());
  for (const auto& id : ids) {
    SCOPED_TRACE(id.substr(0, 40));
    // An id no perch may have is refused as a usage error; any other names no perch.
    auto sent = run_mox({"send", id, "hi", "--json"});
    if (is_creatable_perch_id(id)) {
      EXPECT_EQ(sent.code, 1) << sent.err;
      EXPECT_EQ(json::parse(sent.out).at("status"), "no_perch");
    } else {
      EXPECT_EQ(sent.code, 2) << sent.err;
      EXPECT_EQ(sent.out, "");
    }
    auto received = run_mox({"recv", id});
    EXPECT_EQ(received.code, 1);
    EXPECT_EQ(received.out, "");
    // stop names the perch back or refuses it; either way with one line.
    auto stopped = run_mox({"stop", id});
    EXPECT_TRUE(stopped.code == 0 || stopped.code == 1) << stopped.code;
    EXPECT_LE(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1) << stopped.err;
  }
  EXPECT_EQ(tree(home()), before);
  EXPECT_FALSE(path_exists(escape));
}

TEST_F(Hostile, TheLongestNameASystemHoldsIsAPerchLikeAnyOther) {
  if (platform::is_windows()) GTEST_SKIP() << "a name of 255 characters passes the Windows path limit here";
  const std::string id(255, 'l');
  write(make_perch(id) / "info.json", testing::perch_record("\"4242\""));
  auto sent = run_mox({"send", id, "hi", "--json"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto listed = json::parse(run_mox({"list", "--json"}).out);
  ASSERT_EQ(listed.at("offline").size(), 1u);
  EXPECT_EQ(listed["offline"][0].at("id"), id);
  EXPECT_EQ(listed["offline"][0].at("pending"), 1);
}

// Names that are not UTF-8 are shown with U+FFFD; the commands still work on
// the directory itself and never on the one the shown name would denote.
TEST_F(Hostile, FileNamesThatAreNotTextInMoxery) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows file names are UTF-16, never invalid UTF-8 bytes";
  const std::string shown = "b\xEF\xBF\xBD" "ad";  // "b\uFFFDad"
  const auto bad = moxery() / fs::path(std::string("b\xFF" "ad"));
  const auto also_bad = moxery() / fs::path(std::string("c\xFE"));
  write(bad / "ready", "");                                                 // online, no record
  write(also_bad / "info.json", testing::perch_record("\"4242\"", "live"));  // offline
  // A perch whose real name is the shown one, with messages of its own.
  write(make_perch(shown) / "info.json", testing::perch_record("\"4242\""));
  ASSERT_EQ(run_mox({"send", shown, "one"}).code, 0);
  ASSERT_EQ(run_mox({"send", shown, "two"}).code, 0);
  const auto names = [&] {
    std::set<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(moxery())) entries.insert(entry.path().filename());
    return entries;
  };
  const auto before = names();

  auto listed = run_mox({"list", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out),
            json::parse(R"({"online":[{"id":")" + shown + R"(","pending":0,"state":"unknown","online":true,"is_live":false}],)"
                        R"("offline":[{"id":")" + shown + R"(","pending":2,"state":"listener","online":false,"is_live":false},)"
                        R"({"id":"c)" "\xEF\xBF\xBD" R"(","pending":0,"state":"live","online":false,"is_live":true}]})"));

  auto checked = run_mox({"doctor", "--fix", "--json"});
  std::map<std::string, std::string> details;
  const auto report = json::parse(checked.out);
  for (const auto& check : report.at("checks")) {
    details[check.at("name").get<std::string>()] = check.at("detail").get<std::string>();
  }
  EXPECT_EQ(details["perch:" + shown], "stale -- removed ready file");
  EXPECT_EQ(details["spool capacity"], "all spools within limits");
  EXPECT_FALSE(path_exists(bad / "ready"));
  EXPECT_FALSE(path_exists(bad / "spool.db"));
  EXPECT_EQ(names(), before);

  // The shown name reaches the perch that bears it, not the one shown so.
  ASSERT_EQ(run_mox({"send", shown, "three"}).code, 0);
  EXPECT_EQ(testing::spool_rows(moxery() / shown / "spool.db").size(), 3u);
  EXPECT_FALSE(path_exists(bad / "spool.db"));

  auto stopped = run_mox({"stop", "--all", "--json"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  auto stopped_ids = json::parse(stopped.out).at("stopped");
  EXPECT_EQ(std::count(stopped_ids.begin(), stopped_ids.end(), shown), 2);
  EXPECT_FALSE(path_exists(bad));  // no record: removed
  EXPECT_TRUE(path_exists(also_bad / "info.json"));
  EXPECT_EQ(testing::spool_rows(moxery() / shown / "spool.db").size(), 3u);
}

// Records of 10 MB: a valid one is read like any other, the rest are no
// record; none of them brings a command down. (Each is parsed a handful of
// times, which under the sanitizers takes seconds apiece.)
TEST_F(Hostile, InfoJsonOfTenMegabytes) {
  constexpr std::size_t kSize = 10 << 20;
  constexpr std::size_t kDepth = 100000;
  const std::string valid = testing::perch_record("\"4242\"");
  // Offline, so that only list reads it, once.
  write(make_perch("big-valid") / "info.json",
        valid.substr(0, valid.size() - 1) + R"(,"cwd":")" + std::string(kSize, 'c') + "\"}");
  std::string noise(kSize, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::pair<const char*, std::string> unreadable[] = {
      {"big-random", noise},
      // Deep, but not so deep that building it takes seconds per read.
      {"big-nested", std::string(kDepth, '[') + std::string(kSize - 2 * kDepth, ' ') + std::string(kDepth, ']')},
  };
  for (const auto& [id, text] : unreadable) {
    write(make_perch(id) / "info.json", text);
    write(moxery() / id / "ready", "");
  }

  auto listed = run_mox({"list", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out),
            json::parse(R"({"online":[{"id":"big-nested","pending":0,"state":"unknown","online":true,"is_live":false},)"
                        R"({"id":"big-random","pending":0,"state":"unknown","online":true,"is_live":false}],)"
                        R"("offline":[{"id":"big-valid","pending":0,"state":"listener","online":false,"is_live":false}]})"));
  auto checked = run_mox({"doctor", "--json"});
  EXPECT_EQ(checked.err, "");
  const auto report = json::parse(checked.out);
  std::set<std::string> stale;
  for (const auto& check : report.at("checks")) {
    if (check.at("detail") == "stale (pid + parent_pid dead)") stale.insert(check.at("name").get<std::string>());
  }
  EXPECT_EQ(stale, (std::set<std::string>{"perch:big-nested", "perch:big-random"}));
}

// A registry address is a number, never a name: whatever a resolver might
// make of these (this machine, in every case but the last), nothing is looked
// up and no connection is tried, by send, by the doctor or by the delivery.
TEST_F(Hostile, RegistryAddressesThatAreNamesAreNeverResolved) {
  auto listener = platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(listener) << listener.error();
  const auto port = std::to_string(listener->local_address().port);
  const std::string addresses[] = {
      "localhost:" + port, "LOCALHOST:" + port, "localhost.:" + port, "ip6-localhost:" + port,
      "[localhost]:" + port, "127.1:" + port, "0x7f000001:" + port, "2130706433:" + port,
      "0177.0.0.1:" + port, "127.000.000.001:" + port, " 127.0.0.1:" + port, "127.0.0.1:" + port + " ",
      "127.0.0.1:" + port + "\n", "example.invalid:1",
  };
  for (const auto& address : addresses) {
    EXPECT_EQ(deliver_over_tcp(address, "", "hi"), TcpDelivery::BadAddress) << address;
  }

  write(make_perch("agent") / "info.json", testing::perch_record("\"4242\""));
  const auto self = platform::current_process_id();
  ASSERT_TRUE(register_agent("agent", "localhost:" + port, self, "now", moxery()));
  auto sent = send("agent", "", "hello");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, SendStatus::Queued);
  EXPECT_EQ(testing::spool_rows(moxery() / "agent" / "spool.db").size(), 1u);
  EXPECT_EQ(agent_address("agent", moxery()), "localhost:" + port);  // kept: the address is bad, not dead
  auto registry = check_registry(false);
  EXPECT_EQ(registry.detail, "0 alive, 1 stale");

  auto nothing = listener->accept_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(nothing) << "something connected";
  EXPECT_EQ(nothing.error(), "");
  // The same listener does hear a numeric address, so the silence above
  // was the addresses' doing.
  auto delivery = std::async(std::launch::async, [&] { return deliver_over_tcp("127.0.0.1:" + port, "", "hi"); });
  {
    auto heard = listener->accept_for(std::chrono::seconds(10));
    ASSERT_TRUE(heard);
    std::size_t bytes = 0;
    char buffer[64];
    while (auto got = heard->read_some(buffer, sizeof buffer)) {  // to the sender's end
      if (*got == 0) break;
      bytes += *got;
    }
    EXPECT_EQ(bytes, 7u);  // the frame of "hi", taken by the close that follows
  }
  EXPECT_EQ(delivery.get(), TcpDelivery::Delivered);
}

// CLAUDE_ENV_FILE comes from the environment: what is not a regular file of
// the caller's own is skipped with one line, without blocking, and nothing
// behind a symlink is written or created. A regular file, present or not,
// gets exactly the two lines.
TEST_F(Hostile, TheEnvFileIsWrittenOnlyWhenItIsARegularFileOfOurOwn) {
  if (platform::is_windows()) GTEST_SKIP() << "FIFOs and these symlinks are POSIX";
  const auto target = home() / "target";
  write(target, "kept\n");
  const auto fifo = home() / "fifo";
  ASSERT_EQ(testing::run_program("mkfifo", {path_to_text(fifo)}).code, 0);
  fs::create_symlink(target, home() / "to-file");
  fs::create_symlink(home() / "nowhere", home() / "dangling");
  fs::create_directories(home() / "dir");
  const std::string session = R"({"session_id":"1f0c3a52-9b7e","cwd":"/work/alpha","hook_event_name":"SessionStart"})";
  struct Case {
    const char* name;
    std::string reason;
  };
  const Case refused[] = {
      {"fifo", "it is not a regular file"},
      {"to-file", "it is a symbolic link"},
      {"dangling", "it is a symbolic link"},
      {"dir", "it is not a regular file"},
  };
  for (const auto& c : refused) {
    testing::EnvGuard env{"CLAUDE_ENV_FILE", path_to_text(home() / c.name)};
    auto run = run_mox({"hook", "session-start"}, session);
    EXPECT_EQ(run.code, 0) << c.name;
    EXPECT_NE(run.out.find("SessionStart"), std::string::npos) << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
  }
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_FALSE(path_exists(home() / "nowhere"));

  const auto fresh = home() / "fresh.env";
  for (int round = 0; round < 2; ++round) {
    testing::EnvGuard env{"CLAUDE_ENV_FILE", path_to_text(fresh)};
    auto run = run_mox({"hook", "session-start"}, session);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(read_file(fresh), "export MOX=alpha\nexport LIVE=1\nexport MOX=alpha\nexport LIVE=1\n");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Input of 100 MB where mox reads a bounded amount: the hook input (a JSON
// object with one enormous string) and an MCP line, followed by a request
// that must still be answered. Each is refused in a sentence with its peak
// memory far below the input's size (measured by /usr/bin/time where there
// is one).
TEST_F(Hostile, InputOfAHundredMegabytesIsRefusedInBoundedMemory) {
  if (platform::is_windows()) GTEST_SKIP() << "measured with /usr/bin/time";
  constexpr std::size_t kInput = 100'000'000;
  constexpr long kMostKilobytes = 64 * 1024;
  const bool timed = path_exists("/usr/bin/time");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string expected_out;
    std::string expected_err;
  };
  const Case cases[] = {
      {"hook", {"hook", "post-tool"}, R"({"session_id":")" + std::string(kInput, 'x') + R"("})", "",
       "mox hook post-tool: the hook input is longer than 16 MiB; it was not read\n"},
      {"mcp", {"mcp"}, std::string(kInput, '[') + "\n" + R"({"jsonrpc":"2.0","id":7,"method":"ping"})" + "\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the line is longer )"
       R"(than 32 MiB, the most one message may take"}})"
       "\n"
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::string program = path_to_text(testing::mox_program());
    if (timed) {
      args.insert(args.begin(), {"-v", program});
      program = "/usr/bin/time";
    }
    auto child = platform::Child::start(program, args, true);
    ASSERT_TRUE(child) << child.error();
    child->write_input(c.input);
    auto exit = child->drain_and_wait();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->code, 0) << exit->err;
    EXPECT_EQ(exit->out, c.expected_out);
    // /usr/bin/time's report follows what mox wrote.
    const auto report = exit->err.find("\tCommand being timed");
    EXPECT_EQ(exit->err.substr(0, report), c.expected_err);
    if (!timed) continue;
    constexpr std::string_view kPeak = "Maximum resident set size (kbytes): ";
    const auto peak_at = exit->err.find(kPeak);
    ASSERT_NE(peak_at, std::string::npos) << exit->err;
    const long kilobytes = std::stol(exit->err.substr(peak_at + kPeak.size()));
    std::cout << "mox " << c.name << " with 100 MB of input: peak RSS " << kilobytes << " KiB\n";
    RecordProperty(std::string(c.name) + "_peak_rss_kib", std::to_string(kilobytes));
    if (testing::memory_is_plain()) {
      EXPECT_LT(kilobytes, kMostKilobytes);
    }
  }
}

}  // namespace
}  // namespace mox
