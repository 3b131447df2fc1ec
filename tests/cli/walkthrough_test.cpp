// Three agents from nothing to a conversation, each way of taking a perch
// once: alice by `mox join`, bob by `mox listen`, carol by `mox mcp`.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/start_program.hpp"
#include "platform/child.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using Json = nlohmann::json;
using testing::EnvGuard;
using testing::eventually;
using testing::run_mox;
using testing::start_mox;

class Walkthrough : public testing::TempHome {
 protected:
  static std::string rpc(int id, std::string_view method, const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }
  static std::string tool(int id, std::string_view name, const Json& arguments) {
    return rpc(id, "tools/call", {{"name", name}, {"arguments", arguments}});
  }

  // Splits newline-terminated output into one JSON value per line. Text after the last newline is
  // dropped, so "{}\n{" yields one value; a blank line makes the parse throw and fails the test.
  static std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(Json::parse(out.substr(start, end - start)));
    }
    return lines;
  }

  // A failed count becomes -1, which matches neither the 0 nor the 1 that the tests wait for, so
  // an error cannot pass for an empty inbox.
  std::int64_t pending(std::string_view id) { return count_pending(id, moxery(), PerchDir::MustExist).value_or(-1); }

  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

// The steps depend on their order. bob exits after his third message and carol's server has just
// three inbox calls to spend, so one message more or fewer, or two arriving together, changes what
// the later checks see.
TEST_F(Walkthrough, ThreeAgentsJoinTalkBroadcastAndWait) {
  // bob listens, and hears three messages: carol's, alice's and the broadcast.
  auto bob = start_mox({"listen", "bob", "--json", "--count", "3"});
  // Starting the process does not mean the perch is taken yet. Matching the pid shows that this
  // very child holds it before anyone sends to bob.
  ASSERT_TRUE(eventually([&] { return agent_pid("bob", moxery()) == bob.pid(); }));

  auto alice = run_mox({"join", "alice"});
  ASSERT_EQ(alice.code, 0) << alice.err;
  EXPECT_EQ(alice.out, "export MOX=alice\n");

  // carol's host: her server sends two messages, then reads her inbox three
  // times, each call waiting for the next message. The host keeps the input
  // open meanwhile: its end would give the perch up.
  auto carol = testing::start_program(testing::mox_program(), {"mcp", "--id", "carol"}, true);
  // Everything is written in one go. Ids 2 and 3 are the sends and 4 to 6 the inbox calls, numbers
  // the checks on the answers rely on below; the initialized notification carries no id, as
  // JSON-RPC notifications don't.
  carol.write_input(rpc(1, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                          {"clientInfo", {{"name", "walkthrough"}, {"version", "1"}}}}) +
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                    tool(2, "send", {{"target", "alice"}, {"message", "hello alice, carol here"}}) +
                    tool(3, "send", {{"target", "bob"}, {"message", "hello bob, carol here"}}) +
                    tool(4, "inbox", {{"wait_seconds", 60}}) + tool(5, "inbox", {{"wait_seconds", 60}}) +
                    tool(6, "inbox", {{"wait_seconds", 60}}),
                    platform::Child::InputEnd::KeepOpen);
  // No process is reading for alice, so carol's message stays pending until the recv below. Seeing
  // it also shows that carol's server is up and handling calls before the list is taken.
  ASSERT_TRUE(eventually([&] { return pending("alice") == 1; }));

  auto listed = Json::parse(run_mox({"list", "--json"}).out);
  std::vector<std::string> online;
  for (const auto& perch : listed["online"]) online.push_back(perch["id"]);
  // bob was started first, yet alice is expected first: the order is by id, not by arrival.
  EXPECT_EQ(online, (std::vector<std::string>{"alice", "bob", "carol"})) << listed.dump();

  // alice reads carol's message, then waits for bob's.
  auto first = json_lines(run_mox({"recv", "alice", "--json"}).out);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0]["messages"].size(), 1u);
  EXPECT_EQ(first[0]["messages"][0]["from"], "carol");
  auto waiting = start_mox({"recv", "alice", "--wait", "60", "--json"});
  // Gives the reader time to start waiting, so that the send wakes it instead of leaving a message
  // it would find at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(testing::without_ids(run_mox({"send", "alice", "hello alice, bob here", "--from", "bob"}).out), "sent to alice\n");
  auto woken = waiting.drain_and_wait();
  ASSERT_TRUE(woken.has_value()) << woken.error();
  EXPECT_EQ(woken->code, 0) << woken->err;
  auto second = json_lines(woken->out);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0]["messages"].size(), 1u);
  EXPECT_EQ(second[0]["messages"][0]["body"], "hello alice, bob here");

  // To carol one at a time, each taken by one waiting inbox call.
  EXPECT_EQ(testing::without_ids(run_mox({"send", "carol", "hello carol, alice here", "--from", "alice"}).out), "sent to carol\n");
  // An empty inbox means that one of carol's waiting calls has taken the message. Without this
  // pause two messages could be pending together and go to a single call, leaving a later call to
  // wait for mail that never comes.
  ASSERT_TRUE(eventually([&] { return pending("carol") == 0; }));
  EXPECT_EQ(testing::without_ids(run_mox({"send", "carol", "hello carol, bob here", "--from", "bob"}).out), "sent to carol\n");
  ASSERT_TRUE(eventually([&] { return pending("carol") == 0; }));
  EXPECT_EQ(testing::without_ids(run_mox({"send", "bob", "hello bob, alice here", "--from", "alice"}).out), "sent to bob\n");
  // alice is online too but absent from the results, since a broadcast skips its sender. For bob
  // this is message three of three, which lets his listen command finish.
  auto everyone = run_mox({"send", "*", "all hands", "--from", "alice", "--json"});
  EXPECT_EQ(everyone.code, 0) << everyone.err;
  EXPECT_EQ(testing::without_ids(everyone.out), R"({"target":"*","results":[{"target":"bob","status":"sent","queued":false},)"
                          R"({"target":"carol","status":"sent","queued":false}]})"
                          "\n");

  // Returns only because --count 3 has been reached; a lost message would leave this call blocked.
  auto heard = bob.drain_and_wait();
  ASSERT_TRUE(heard.has_value()) << heard.error();
  EXPECT_EQ(heard->code, 0) << heard->err;
  std::vector<std::pair<std::string, std::string>> bob_got;
  // listen prints one object per message with the sender and body at the top level, unlike recv,
  // which wraps them in a "messages" array.
  for (const auto& line : json_lines(heard->out)) bob_got.emplace_back(line["from"], line["body"]);
  EXPECT_EQ(bob_got, (std::vector<std::pair<std::string, std::string>>{
                         {"carol", "hello bob, carol here"}, {"alice", "hello bob, alice here"}, {"alice", "all hands"}}));

  ASSERT_TRUE(eventually([&] { return pending("carol") == 0; }));  // the broadcast, taken by the last wait
  // There is nothing left to write; the call is made without KeepOpen so that carol's input ends
  // and her server can exit. It has to follow the check above, or the session could end before the
  // last inbox call has its message.
  carol.write_input({});
  auto session = carol.drain_and_wait();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->code, 0) << session->err;
  std::vector<std::pair<std::string, std::string>> carol_got;
  for (const auto& answer : json_lines(session->out)) {
    if (answer["id"] == 2 || answer["id"] == 3) {
      EXPECT_EQ(answer["result"]["structuredContent"]["status"], "sent");
    }
    // Skips the answers to initialize and the two sends. The messages of answers 4 to 6 are joined
    // in output order, so the comparison below checks both content and sequence.
    if (answer["id"] < 4) continue;
    for (const auto& m : answer["result"]["structuredContent"]["messages"]) carol_got.emplace_back(m["from"], m["body"]);
  }
  EXPECT_EQ(carol_got, (std::vector<std::pair<std::string, std::string>>{
                           {"alice", "hello carol, alice here"}, {"bob", "hello carol, bob here"}, {"alice", "all hands"}}));

  // Seen exactly once: nothing is left anywhere, and carol and bob went offline.
  for (const char* id : {"alice", "bob", "carol"}) EXPECT_EQ(pending(id), 0) << id;
  EXPECT_FALSE(perch_is_online("bob"));
  EXPECT_FALSE(perch_is_online("carol"));
  // alice joined through a command that has already exited, so no process ending takes her
  // offline; she has to leave explicitly before the online list can be empty.
  EXPECT_EQ(run_mox({"leave", "alice"}).code, 0);
  EXPECT_EQ(run_mox({"list", "--online", "--json"}).out, "{\"online\":[],\"offline\":[]}\n");
}

TEST_F(Walkthrough, ABroadcastNeedsSomeoneOnlineAndAWaitCanEndEmpty) {
  auto nobody = run_mox({"send", "*", "anyone?", "--from", "alice"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "mox send: no other perch is online; nothing was sent\n");
  ASSERT_EQ(run_mox({"join", "alice"}).code, 0);
  EXPECT_EQ(run_mox({"send", "*", "anyone?", "--from", "alice"}).code, 1);  // the sender is not a target
  // alice is online and bob is not the one excluded, so there is a target here; the blank message
  // is what gets refused. The same send with "hi" succeeds at the end of this test.
  EXPECT_EQ(run_mox({"send", "*", " ", "--from", "bob"}).code, 1);

  // Running out of time is not an error: the exit status is 0 and the JSON line is still printed,
  // with an empty array.
  auto waited = run_mox({"recv", "alice", "--wait", "1", "--json"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out, "{\"perch\":\"alice\",\"messages\":[]}\n");
  // An out-of-range wait is a usage error, status 2, while a perch that does not exist is a
  // failure of the command itself, status 1.
  EXPECT_EQ(run_mox({"recv", "alice", "--wait", "301"}).code, 2);
  EXPECT_EQ(run_mox({"recv", "nobody", "--wait", "5"}).code, 1);
  // bob never joined in this test, so a sender need not be online for a broadcast to reach those
  // who are.
  EXPECT_EQ(testing::without_ids(run_mox({"send", "*", "hi", "--from", "bob", "--json"}).out),
            R"({"target":"*","results":[{"target":"alice","status":"sent","queued":false}]})"
            "\n");
}

}  // namespace
}  // namespace mox
