// Taking perches: `join` and `leave`, and the one-live-owner rule as `join`,
// `listen` and `mcp` meet it, each run as a process of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_record.hpp"
#include "stores/registry.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/start_program.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;
using testing::eventually;
using testing::run_mox;
using testing::start_mox;

class Membership : public testing::TempHome {
 protected:
  // A live process that is none of the test's mox commands' own: `mox mcp`
  // without a perch, which runs until its input ends.
  platform::Child idle_process() { return testing::start_program(testing::mox_program(), {"mcp"}, true); }

  static void end(platform::Child& child) {
    child.write_input("");
    (void)child.drain_and_wait();
  }

  std::optional<std::uint32_t> holder(std::string_view id) { return read_perch_pid(moxery() / path_from_text(id)); }

  bool online(std::string_view id) { return perch_dir_is_online(moxery() / path_from_text(id)); }

  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

TEST_F(Membership, JoinHoldsThePerchForItsAgentAndLeaveKeepsTheMail) {
  auto joined = run_mox({"join", "alice"});
  EXPECT_EQ(joined.code, 0) << joined.err;
  EXPECT_EQ(joined.out, "export MOX=alice\n");
  // Started directly, without a shell: this test is the agent.
  EXPECT_EQ(holder("alice"), platform::current_process_id());
  auto listed = run_mox({"list", "--json"});
  EXPECT_NE(listed.out.find(R"({"id":"alice","pending":0,"state":"capsule","online":true,"is_live":false})"),
            std::string::npos)
      << listed.out;

  auto record = run_mox({"join", "alice", "--json"});  // again: the same agent, no conflict
  ASSERT_EQ(record.code, 0) << record.err;
  auto fields = nlohmann::json::parse(record.out);
  EXPECT_EQ(fields["mox_id"], "alice");
  EXPECT_EQ(fields["mode"], "join");
  EXPECT_EQ(fields["state"], "capsule");
  EXPECT_EQ(fields["pid"], platform::current_process_id());

  EXPECT_EQ(testing::without_ids(run_mox({"send", "alice", "while", "away", "--from", "bob"}).out), "sent to alice\n");
  auto left = run_mox({"leave", "alice"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.out, "left alice; 1 message waits for its next join\n");
  EXPECT_FALSE(online("alice"));
  EXPECT_EQ(testing::without_ids(run_mox({"send", "alice", "later", "--from", "bob"}).out), "queued for alice (offline)\n");

  EnvGuard mox("MOX", "alice");  // leave's default
  EXPECT_EQ(run_mox({"join", "alice"}).code, 0);
  auto inbox = run_mox({"recv", "alice"});
  EXPECT_NE(testing::without_ids(inbox.out).find("bob: while away\n"), std::string::npos) << inbox.out;
  EXPECT_NE(testing::without_ids(inbox.out).find("bob: later\n"), std::string::npos) << inbox.out;
  EXPECT_EQ(run_mox({"leave", "--json"}).out, "{\"id\":\"alice\",\"online\":false,\"pending\":0}\n");
}

// `sh -c` ends with the command it runs, and so does the subshell of `$(...)`:
// the agent is the process that started the shell.
TEST_F(Membership, TheAgentIsTheNearestAncestorPastShellsThatOnlyRunTheCommand) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell";
  const auto mox = "'" + path_to_text(testing::mox_program()) + "'";
  struct Case {
    std::string id, script, out;
  };
  for (const auto& c : std::vector<Case>{
           {"bob", mox + " join bob >/dev/null; true", ""},
           {"carol", "eval \"$(" + mox + " join carol)\"; printf %s \"$MOX\"", "carol"},
       }) {
    auto shell = platform::Child::start("sh", {"-c", c.script}, false);
    ASSERT_TRUE(shell.has_value()) << shell.error();
    auto exit = shell->drain_and_wait();
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->code, 0) << exit->err;
    EXPECT_EQ(exit->out, c.out);
    EXPECT_EQ(holder(c.id), platform::current_process_id()) << c.script;
  }
  auto agent = idle_process();
  EXPECT_EQ(run_mox({"join", "dave", "--pid", std::to_string(agent.pid())}).code, 0);
  EXPECT_EQ(holder("dave"), agent.pid());
  end(agent);
}

TEST_F(Membership, EightRacersForOneIdEndWithExactlyOneOwner) {
  constexpr int kRacers = 8;
  std::vector<platform::Child> agents;
  for (int i = 0; i < kRacers; ++i) agents.push_back(idle_process());
  std::vector<platform::Child> racers;
  for (const auto& agent : agents) racers.push_back(start_mox({"join", "zed", "--pid", std::to_string(agent.pid())}));
  int owners = 0;
  for (auto& racer : racers) {
    auto exit = racer.drain_and_wait();
    ASSERT_TRUE(exit.has_value()) << exit.error();
    if (exit->code == 0) {
      ++owners;
    } else {
      EXPECT_EQ(exit->code, 1);
      EXPECT_NE(exit->err.find("is held by process"), std::string::npos) << exit->err;
    }
  }
  EXPECT_EQ(owners, 1);
  const auto owner = holder("zed");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(std::count_if(agents.begin(), agents.end(), [&](const auto& a) { return a.pid() == *owner; }), 1);
  for (auto& agent : agents) end(agent);
}

TEST_F(Membership, ASecondOwnerIsRefusedUntilTheFirstIsGone) {
  auto first = idle_process();
  auto second = idle_process();
  ASSERT_EQ(run_mox({"join", "zed", "--pid", std::to_string(first.pid())}).code, 0);
  const auto record = read_file(moxery() / "zed" / "info.json");

  auto refused = run_mox({"join", "zed", "--pid", std::to_string(second.pid())});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("mox join: perch zed is held by process " + std::to_string(first.pid())),
            std::string::npos)
      << refused.err;
  auto listener = run_mox({"listen", "zed", "--count", "1"});
  EXPECT_EQ(listener.code, 1);
  EXPECT_NE(listener.err.find("is held by process"), std::string::npos) << listener.err;
  EXPECT_EQ(agent_address("zed", moxery()), std::nullopt);  // refused before registering
  auto server = run_mox({"mcp", "--id", "zed"}, "");
  EXPECT_EQ(server.code, 1);
  EXPECT_NE(server.err.find("is held by process"), std::string::npos) << server.err;
  EXPECT_EQ(read_file(moxery() / "zed" / "info.json"), record);

  // The first owner ends without leaving: its record is stale and taken over.
  platform::terminate_process(first.pid());
  (void)first.drain_and_wait();
  const auto gone = first.pid();
  first.release();
  ASSERT_TRUE(eventually([&] { return !platform::is_process_alive(gone); }));
  EXPECT_EQ(run_mox({"join", "zed", "--pid", std::to_string(second.pid())}).code, 0);
  // An ancestor that the caller and the holder share is not the holder's agent.
  for (const std::uint32_t shared : {1u, platform::current_process_id()}) {
    if (shared == 1 && platform::is_windows()) continue;  // no process 1 there
    auto taken = run_mox({"join", "zed", "--pid", std::to_string(shared)});
    EXPECT_EQ(taken.code, 1) << shared;
    EXPECT_NE(taken.err.find("ancestor of both"), std::string::npos) << taken.err;
  }
  EXPECT_EQ(holder("zed"), second.pid());
  end(second);
}

// A host that closes the server's input while a request waits for mail gets
// the perch back at once, not when the wait of up to 300 s is over.
TEST_F(Membership, McpGivesUpItsPerchWhenItsInputEndsDuringAWait) {
  auto server = testing::start_program(testing::mox_program(), {"mcp", "--id", "carol"}, true);
  ASSERT_TRUE(eventually([&] { return holder("carol") == server.pid() && online("carol"); }));
  server.write_input(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"inbox","arguments":{"wait_seconds":300}}})"
      "\n");  // then the host closes the pipe
  EXPECT_TRUE(eventually([&] { return !online("carol"); }));
  auto exit = server.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;
}

TEST_F(Membership, McpHoldsItsPerchWhileItRunsAndACrashedOnesIsTakenOver) {
  auto server = testing::start_program(testing::mox_program(), {"mcp", "--id", "carol"}, true);
  ASSERT_TRUE(eventually([&] { return holder("carol") == server.pid() && online("carol"); }));
  EXPECT_NE(run_mox({"list", "--json"}).out.find(R"("id":"carol","pending":0,"state":"capsule","online":true)"),
            std::string::npos);
  EXPECT_EQ(testing::without_ids(run_mox({"send", "carol", "hi carol"}).out), "sent to carol\n");
  server.write_input("");  // the host closes the pipe
  auto exit = server.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;
  EXPECT_FALSE(online("carol"));

  auto crashed = testing::start_program(testing::mox_program(), {"mcp", "--id", "carol"}, true);
  ASSERT_TRUE(eventually([&] { return holder("carol") == crashed.pid(); }));
  platform::terminate_process(crashed.pid());
  (void)crashed.drain_and_wait();
  const auto gone = crashed.pid();
  crashed.release();
  ASSERT_TRUE(eventually([&] { return !platform::is_process_alive(gone); }));
  auto next = testing::start_program(testing::mox_program(), {"mcp", "--id", "carol"}, true);
  ASSERT_TRUE(eventually([&] { return holder("carol") == next.pid() && online("carol"); }));
  if (platform::request_interrupt(next.pid())) {
    auto stopped = next.drain_and_wait();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_FALSE(online("carol"));
  } else {
    end(next);  // Windows: no signal reaches a single process
  }
  auto inbox = run_mox({"recv", "carol"});
  EXPECT_NE(inbox.out.find("hi carol"), std::string::npos) << inbox.out;
}

// (Refusing to leave a stranger's perch is tested on leave_perch: every
// process this test could start counts as its own.)
TEST_F(Membership, LeaveAndJoinNeedAPerchId) {
  EXPECT_EQ(run_mox({"leave"}).code, 1);  // no id and no MOX
  auto nobody = run_mox({"leave", "nobody"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "mox leave: no perch named nobody\n");
  EXPECT_EQ(run_mox({"join", "a/b"}).code, 2);  // not an id it may make
  EXPECT_EQ(run_mox({"join", "alice", "--pid", std::to_string(testing::kFreePid)}).code, 1);
}

}  // namespace
}  // namespace mox
