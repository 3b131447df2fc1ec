/*
 * Drives the MCP server through single JSON-RPC lines and through whole streams, and checks the
 * JSON that comes back. The helpers build on each other: request() writes a line, answer_to() has
 * it handled and parses the answer, and call_tool() wraps both and hands back the tool's result.
 * The protocol tests look at error codes, ids and silence; the tool tests prepare perches in a
 * temporary home and then act as one or more servers by passing different McpOptions. State passes
 * between calls only through that home and the environment, so the order of the sends and inbox
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/messaging/inbox.hpp"
#include "commands/perches/join.hpp"
#include "mcp/server.hpp"
#include "platform/process.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;
using testing::EnvGuard;

// Sends one line to the server and parses its answer, which must be a single
// line of JSON.
Json answer_to(std::string_view line, const McpOptions& options = {}) {
  auto answer = handle_mcp_line(line, Home::resolve(), options);
  // ASSERT_TRUE needs a function that returns void, so the failure is recorded here and a null
  // value goes back; looking up keys in it gives nulls, and the caller's comparisons fail as well.
  EXPECT_TRUE(answer.has_value()) << "no answer to " << line;
  if (!answer) return nullptr;
  // Over a stream a line break ends an answer, so one inside it would split the answer in two.
  EXPECT_EQ(answer->find('\n'), std::string::npos) << *answer;
  return Json::parse(*answer);
}

// A null `params` leaves the field out altogether. The message has an id in each case, so
// notifications are written out as raw JSON in the tests.
std::string request(std::string_view method, const Json& params, const Json& id = 1) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

// A tool that fails still has a "result", with isError set, and passes this check. Only a protocol
// error, which has "error" instead, fails here; tests that expect one call answer_to() themselves.
Json call_tool(std::string_view name, const Json& arguments, const McpOptions& options = {}) {
  auto answer = answer_to(request("tools/call", {{"name", name}, {"arguments", arguments}}), options);
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  return answer.value("result", Json::object());
}

// --- the protocol ------------------------------------------------------------

TEST(McpProtocol, InitializeAnswersWithTheAskedVersionWhenSpokenElseTheNewest) {
  struct Case {
    std::string asked, answered;
  };
  // The first four versions are echoed. An unknown later one and an empty string both get
  // 2025-11-25, the newest of the four, and not an error.
  for (const auto& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2024-11-05", "2024-11-05"},
                                         {"2099-01-01", "2025-11-25"},
                                         {"", "2025-11-25"}}) {
    // The id is a string here, so the check below also shows that ids are echoed with their type
    // and not turned into numbers.
    auto answer = answer_to(request("initialize", {{"protocolVersion", c.asked},
                                                   {"capabilities", Json::object()},
                                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}},
                                    "init-7"));
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], "init-7");
    const auto& result = answer["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(result["serverInfo"]["name"], "mox");
    EXPECT_EQ(result["serverInfo"]["version"], MOX_VERSION);
    EXPECT_TRUE(result["capabilities"]["tools"].is_object());
  }
}

TEST(McpProtocol, InitializeWithoutAProtocolVersionIsInvalidParams) {
  EXPECT_EQ(answer_to(request("initialize", Json::object()))["error"]["code"], -32602);
  // The version has to be a string: a number with the same digits is refused just like a missing
  // one.
  EXPECT_EQ(answer_to(request("initialize", {{"protocolVersion", 20250618}}))["error"]["code"], -32602);
}

TEST(McpProtocol, PingAnswersAnEmptyResultWithTheSameId) {
  auto answer = answer_to(request("ping", nullptr, 42));
  EXPECT_EQ(answer, Json::parse(R"({"jsonrpc":"2.0","id":42,"result":{}})"));
}

TEST(McpProtocol, LinesThatAreNotJsonGetParseErrors) {
  // Besides plain text and a cut-off object, these are a valid request with text after it, a
  // string with a byte that is not UTF-8, a number too large for a double, and single quotes. No
  // id is taken from such a line, not even from the one that starts with a whole request, so the
  // answer's id is null.
  for (std::string_view line : {"hello", "{", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", "\"\xff\"",
                                "1e999", "{'a':1}"}) {
    auto answer = answer_to(line);
    EXPECT_EQ(answer["error"]["code"], -32700) << line;
    EXPECT_TRUE(answer["id"].is_null()) << line;
    EXPECT_TRUE(answer["error"]["message"].is_string());
  }
}

TEST(McpProtocol, MalformedRequestsAreInvalidRequests) {
  struct Case {
    std::string line;
    Json id;
  };
  // The id comes back where it is a string or a number and the message has a method, even one of
  // the wrong type. An object or null as id is answered with null, and so is the message with id 1
  // that has no method at all. The empty array gets a single error object, not an array of
  // answers.
  for (const auto& c : std::vector<Case>{
           {"5", nullptr},
           {R"("ping")", nullptr},
           {"[]", nullptr},
           {R"({"jsonrpc":"2.0","id":1})", nullptr},
           {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3},
           {R"({"id":4,"method":"ping"})", 4},
           {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr},
           {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
           {R"({"jsonrpc":"2.0","id":5,"method":7})", 5},
           {R"({"jsonrpc":"2.0","id":"x","method":"ping","params":3})", "x"},
       }) {
    auto answer = answer_to(c.line);
    EXPECT_EQ(answer["error"]["code"], -32600) << c.line;
    EXPECT_EQ(answer["id"], c.id) << c.line;
  }
}

TEST(McpProtocol, UnknownMethodsAreNotFoundButUnknownNotificationsAreIgnored) {
  // The id makes the difference: with one, an unknown method gets -32601; without one, the message
  // is a notification and gets silence.
  auto answer = answer_to(request("resources/list", nullptr, 9));
  EXPECT_EQ(answer["id"], 9);
  EXPECT_EQ(answer["error"]["code"], -32601);
  EXPECT_FALSE(handle_mcp_line(R"({"jsonrpc":"2.0","method":"no/such"})", Home::resolve(), {}).has_value());
}

TEST(McpProtocol, NotificationsResponsesAndBlankLinesGetNoAnswer) {
  // The tools/call names no existing tool but has no id, so not even its error is reported. The
  // objects with "result" or "error" are responses, and answering them could set two peers
  // replying to each other without end. The last line holds a carriage return, as is left over
  // when a blank line ends in CR LF.
  for (std::string_view line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})",
                                R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", "",
                                "  \t\r"}) {
    EXPECT_FALSE(handle_mcp_line(line, Home::resolve(), {}).has_value()) << line;
  }
}

TEST(McpProtocol, ParamsGivenAsAnArrayAreInvalidParams) {
  // JSON-RPC allows params by position, so this is a well-formed request whose params do not fit
  // (-32602); the number 3 as params above makes the request itself invalid (-32600).
  EXPECT_EQ(answer_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})")["error"]["code"], -32602);
}

TEST(McpProtocol, BatchesAnswerEveryRequestInOneArray) {
  // Four entries give three answers in the order of the batch: the ping, the unknown method, and
  // the 17 that is no request. The notification between them leaves no gap or null in the array.
  auto answer = answer_to(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                          R"({"jsonrpc":"2.0","id":2,"method":"nope"}, 17])");
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["result"], Json::object());
  EXPECT_EQ(answer[1]["error"]["code"], -32601);
  EXPECT_EQ(answer[2]["error"]["code"], -32600);
  // With nothing to answer, the batch gets no line at all instead of an empty array.
  EXPECT_FALSE(handle_mcp_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", Home::resolve(), {}).has_value());
}

TEST(McpProtocol, DeeplyNestedInputIsAnsweredWithoutCrashing) {
  // Code that recursed once for each bracket could run out of stack at this depth.
  const std::size_t depth = 100000;
  auto answer = answer_to(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(answer.is_array());
  // The outermost array counts as a batch with one entry; that entry is itself an array, so it is
  // an invalid request and is not unpacked as a further batch.
  EXPECT_EQ(answer[0]["error"]["code"], -32600);
  EXPECT_EQ(answer_to(std::string(depth, '['))["error"]["code"], -32700);
}

TEST(McpProtocol, ServeAnswersLineByLineAndGoesOnAfterBadLines) {
  // Five lines make three answers: the parse error, the initialize whose line ends in CR LF, and
  // the ping. The notification and the blank line add none.
  std::istringstream in(
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");  // the last line has no line break
  std::ostringstream out;
  // Returns at the end of the input, so `out` is complete when it is read below.
  serve_mcp(in, out, Home::resolve(), {});
  std::istringstream written(out.str());
  std::vector<Json> answers;
  for (std::string line; std::getline(written, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 3u) << out.str();
  EXPECT_EQ(answers[0]["error"]["code"], -32700);
  EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(answers[2]["id"], 2);
  // The last answer ends its line too, although the request it answers did not; a reader waiting
  // for a whole line would otherwise hang.
  EXPECT_EQ(out.str().back(), '\n');
}

// --- the tools -----------------------------------------------------------------

TEST(McpTools, ListDescribesEveryToolWithAnObjectSchema) {
  auto answer = answer_to(request("tools/list", Json::object()));
  const auto& tools = answer["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }
  // The order is part of the check, because the lines below reach send, thread and doctor as tools
  // 0, 3 and 6.
  EXPECT_EQ(names, (std::vector<std::string>{"send", "inbox", "sent", "thread", "list", "whoami", "doctor"}));
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::parse(R"(["target","message"])"));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["from"]["type"], "string");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["reply_to"]["type"], "string");
  EXPECT_EQ(tools[3]["inputSchema"]["required"], Json::parse(R"(["message_id"])"));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["fix"]["type"], "boolean");
  // The list comes in one piece, so a cursor is refused as invalid params.
  EXPECT_EQ(answer_to(request("tools/list", {{"cursor", "2"}}))["error"]["code"], -32602);
}

// A call the server cannot even route (no tool by that name) is a protocol
// error; arguments that do not fit come back to the model as a tool result
// with isError and a sentence that says what to change.
TEST(McpTools, BadCallsAreInvalidParamsAndBadArgumentsErrorResults) {
  struct Case {
    Json params;
    std::string says;
  };
  // These three fail before a tool is chosen: an unknown name, no name, and a name that is not a
  // string. They come back under "error", without a "result".
  for (const auto& c : std::vector<Case>{
           {{{"name", "fly"}, {"arguments", Json::object()}}, "Unknown tool: fly"},
           {{{"arguments", Json::object()}}, "name"},
           {{{"name", 3}}, "name"},
       }) {
    auto answer = answer_to(request("tools/call", c.params));
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params.dump();
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.says), std::string::npos)
        << answer.dump();
  }
  // Here the tool exists, so the complaint is in the result. Null does not count as a missing
  // target but as one of the wrong type. The explicit length 5 keeps the zero byte in "bob\0x",
  // which would otherwise end the string at "bob". 301 and -1 lie one step outside the range for
  // wait_seconds, as 0 does for limit.
  for (const auto& c : std::vector<Case>{
           {{{"name", "list"}, {"arguments", "x"}}, "object"},
           {{{"name", "send"}, {"arguments", {{"message", "hi"}}}}, "\"target\""},
           {{{"name", "send"}, {"arguments", {{"target", "bob"}}}}, "\"message\""},
           {{{"name", "send"}, {"arguments", {{"target", 5}, {"message", "hi"}}}}, "must be a string"},
           {{{"name", "send"}, {"arguments", {{"target", nullptr}, {"message", "hi"}}}}, "must be a string"},
           {{{"name", "send"}, {"arguments", {{"target", std::string("bob\0x", 5)}, {"message", "hi"}}}},
            "control characters"},
           {{{"name", "send"}, {"arguments", {{"target", "bob"}, {"message", "hi"}, {"from", "a\nb"}}}},
            "must be a perch id"},
           {{{"name", "send"}, {"arguments", {{"target", "bob"}, {"message", "hi"}, {"from", "../x"}}}},
            "must be a perch id"},
           {{{"name", "inbox"}, {"arguments", {{"peek", "yes"}}}}, "must be a boolean"},
           {{{"name", "inbox"}, {"arguments", {{"wait_seconds", 301}}}}, "from 0 to 300"},
           {{{"name", "inbox"}, {"arguments", {{"wait_seconds", -1}}}}, "from 0 to 300"},
           {{{"name", "inbox"}, {"arguments", {{"limit", 0}}}}, "whole number from 1"},
           {{{"name", "inbox"}, {"arguments", {{"limit", 2.5}}}}, "whole number from 1"},
           {{{"name", "whoami"}, {"arguments", {{"verbose", true}}}}, "no argument \"verbose\""},
       }) {
    auto answer = answer_to(request("tools/call", c.params));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& result = answer["result"];
    EXPECT_EQ(result["isError"], true) << c.params.dump();
    const auto text = result["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // The model may correct the arguments and call again, so the text has to say that the refused
    // call had no effect.
    EXPECT_NE(text.find("nothing was done"), std::string::npos) << text;
  }
}

// Gives each tool test a home of its own. answer_to() resolves the home again at each call, so
// perches that a test makes between calls are seen by the next one.
class McpToolCall : public testing::TempHome {};

TEST_F(McpToolCall, SendToAMissingPerchIsAnErrorResultWithTheRecord) {
  auto result = call_tool("send", {{"target", "nobody"}, {"message", "hello"}});
  EXPECT_EQ(result["isError"], true);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("nobody"), std::string::npos);
  // The problem is in the structured content too, which a host may show alone.
  auto record = result["structuredContent"];
  EXPECT_EQ(record["problem"], result["content"][0]["text"]);
  // The problem has been compared with the text already; without it the rest of the record can be
  // compared as a whole, which also catches an unexpected field.
  record.erase("problem");
  EXPECT_EQ(record, Json::parse(R"({"target":"nobody","status":"no_perch","queued":false})"));
  // A mistyped target must not leave a new perch behind.
  EXPECT_FALSE(std::filesystem::exists(moxery() / "nobody"));
}

TEST_F(McpToolCall, SendOfABlankMessageIsAnErrorResult) {
  make_perch("bob");
  auto result = call_tool("send", {{"target", "bob"}, {"message", " \t\n "}});
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["structuredContent"]["status"], "empty_message");
}

TEST_F(McpToolCall, SendQueuesForAnOfflinePerchAndInboxTakesTheMessagesOnce) {
  make_perch("bob");
  // The server's own id signs the messages it sends unless the call has a "from".
  McpOptions alice{"alice"};
  // The blanks around the text are dropped on the way: the inbox below shows "hi bob".
  auto sent = call_tool("send", {{"target", "bob"}, {"message", "  hi bob  "}}, alice);
  EXPECT_EQ(sent["isError"], false);
  // The record holds a generated message id, so it is taken out before the comparison with fixed
  // text.
  EXPECT_EQ(testing::without_ids(sent["structuredContent"]),
            Json::parse(R"({"target":"bob","status":"queued","queued":true})"));
  EXPECT_EQ(testing::without_ids(sent["content"][0]["text"].get<std::string>()),
            R"({"target":"bob","status":"queued","queued":true})");
  // An empty "from" is not the same as a missing one: it overrides alice, and the message arrives
  // unsigned.
  call_tool("send", {{"target", "bob"}, {"message", "second"}, {"from", ""}}, alice);

  McpOptions bob{"bob"};
  // Peeking leaves both messages pending, which is why the call after it gets the same two.
  auto peeked = call_tool("inbox", {{"peek", true}}, bob);
  ASSERT_EQ(peeked["structuredContent"]["messages"].size(), 2u) << peeked.dump();
  auto taken = call_tool("inbox", Json::object(), bob);
  EXPECT_EQ(taken["isError"], false);
  const auto& messages = taken["structuredContent"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["from"], "alice");
  EXPECT_EQ(messages[0]["body"], "hi bob");
  EXPECT_EQ(messages[1]["from"], "");
  EXPECT_EQ(messages[1]["body"], "second");
  // The text repeats the structured record as JSON, so a host that passes on only the text loses
  // nothing.
  EXPECT_EQ(Json::parse(taken["content"][0]["text"].get<std::string>()), taken["structuredContent"]);
  // call_tool() sends "arguments": null here, which counts as no arguments. The exact comparison
  // also shows that "remaining" is left out when nothing is left.
  EXPECT_EQ(call_tool("inbox", nullptr, bob)["structuredContent"], Json::parse(R"({"perch":"bob","messages":[]})"));
}

// The model answers a message by its id; both sides see the ids, the sender
// sees it shown and answered, and thread follows the conversation.
TEST_F(McpToolCall, RepliesNameTheirMessageAndSentAndThreadFollowThem) {
  make_perch("alice");
  make_perch("bob");
  McpOptions alice{"alice"};
  McpOptions bob{"bob"};
  // Keeps only the structured record; the question's id from it links the steps that follow.
  auto asked = call_tool("send", {{"target", "bob"}, {"message", "lunch at noon?"}}, alice)["structuredContent"];
  const auto question = asked["message_id"].get<std::string>();
  EXPECT_EQ(call_tool("sent", Json::object(), alice)["structuredContent"]["messages"][0]["state"], "queued");

  // Taking the message is what turns alice's receipt from "queued" to "shown", so this call has to
  // stand between the two looks at "sent".
  auto inbox = call_tool("inbox", Json::object(), bob)["structuredContent"]["messages"];
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["message_id"], question);
  auto receipt = call_tool("sent", Json::object(), alice)["structuredContent"]["messages"][0];
  EXPECT_EQ(receipt["state"], "shown");
  EXPECT_EQ(receipt["shown_by"], "mcp inbox");

  auto answered = call_tool("send", {{"target", "alice"}, {"message", "yes"}, {"reply_to", question}}, bob);
  const auto answer = answered["structuredContent"]["message_id"].get<std::string>();
  // The reply carries the id it answers and, in "re", the text of the question, so alice's side
  // can place it without looking it up.
  auto reply = call_tool("inbox", Json::object(), alice)["structuredContent"]["messages"][0];
  EXPECT_EQ(reply["reply_to"], question);
  EXPECT_EQ(reply["re"], "lunch at noon?");
  // Bob's reply is recorded with the question too: the sender finds the answer's id next to her
  // own message.
  EXPECT_EQ(call_tool("sent", {{"limit", 5}}, alice)["structuredContent"]["messages"][0]["answer_id"], answer);

  // Asked by the id of the answer, the tool still starts at the question: it goes back along
  // reply_to and lists the oldest message first.
  auto thread = call_tool("thread", {{"message_id", answer}})["structuredContent"]["messages"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["message_id"], question);
  EXPECT_EQ(thread[1]["message_id"], answer);
  EXPECT_EQ(call_tool("thread", {{"message_id", "no such id"}})["isError"], true);
  // An id with a blank in it is refused even though the target and the message are fine.
  EXPECT_EQ(call_tool("send", {{"target", "bob"}, {"message", "x"}, {"reply_to", "a b"}}, alice)["isError"], true);
}

TEST_F(McpToolCall, InboxReturnsAtMostLimitMessagesAndAbout64KiBAndSaysHowManyRemain) {
  make_perch("bob");
  // With no limit given, 20 of the 25 are taken and 5 remain. The next call takes m20 to m22,
  // which leaves m23 and m24 for the size checks below.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(enqueue_message("bob", "a", "m" + std::to_string(i), moxery()).has_value());
  McpOptions bob{"bob"};
  auto first = call_tool("inbox", Json::object(), bob)["structuredContent"];
  EXPECT_EQ(first["messages"].size(), 20u);
  EXPECT_EQ(first["remaining"], 5);
  auto next = call_tool("inbox", {{"limit", 3}}, bob)["structuredContent"];
  ASSERT_EQ(next["messages"].size(), 3u);
  EXPECT_EQ(next["messages"][0]["body"], "m20");
  EXPECT_EQ(next["remaining"], 2);

  // A message larger than the cap comes alone, whole; the text cap then
  // holds back the rest.
  const std::string big(100 * 1024, 'x');
  ASSERT_TRUE(enqueue_message("bob", "a", big, moxery()).has_value());
  ASSERT_TRUE(enqueue_message("bob", "a", std::string(40 * 1024, 'y'), moxery()).has_value());
  ASSERT_TRUE(enqueue_message("bob", "a", std::string(40 * 1024, 'z'), moxery()).has_value());
  // Five are pending: m23, m24, and those of 100, 40 and 40 KiB. The two short ones fit, the 100
  // KiB one would pass 64 KiB, and so three remain.
  auto rest = call_tool("inbox", Json::object(), bob)["structuredContent"];
  EXPECT_EQ(rest["messages"].size(), 2u);  // m23, m24
  EXPECT_EQ(rest["remaining"], 3);
  // The big message is now the first in line and is returned although it is over the cap;
  // otherwise it would block the inbox for good.
  auto alone = call_tool("inbox", Json::object(), bob)["structuredContent"];
  ASSERT_EQ(alone["messages"].size(), 1u);
  EXPECT_EQ(alone["messages"][0]["body"], big);
  EXPECT_EQ(alone["remaining"], 2);
  auto capped = call_tool("inbox", Json::object(), bob)["structuredContent"];
  EXPECT_EQ(capped["messages"].size(), 1u);  // 40 + 40 KiB passes 64 KiB
  EXPECT_EQ(capped["remaining"], 1);
  EXPECT_EQ(call_tool("inbox", Json::object(), bob)["structuredContent"]["messages"].size(), 1u);
  EXPECT_EQ(count_pending("bob", moxery()), 0);
  // The marker file has to go with the last message, or it would announce mail that is no longer
  // there.
  EXPECT_FALSE(path_exists(moxery() / "bob" / ".has-messages"));
}

TEST_F(McpToolCall, InboxWaitsForTheNextMessage) {
  make_perch("bob");
  McpOptions bob{"bob"};
  // Stores the message while the inbox call below is already waiting on the test's own thread.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)enqueue_message("bob", "carol", "worth the wait", moxery_dir());
  });
  auto waited = call_tool("inbox", {{"wait_seconds", 60}}, bob);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that was not joined would end the whole program.
  sender.join();
  EXPECT_EQ(waited["isError"], false);
  ASSERT_EQ(waited["structuredContent"]["messages"].size(), 1u);
  EXPECT_EQ(waited["structuredContent"]["messages"][0]["body"], "worth the wait");
  // When the second runs out the answer is a plain empty inbox, without isError, so the model can
  // simply ask again.
  EXPECT_EQ(call_tool("inbox", {{"wait_seconds", 1}}, bob)["structuredContent"],
            Json::parse(R"({"perch":"bob","messages":[]})"));
}

TEST_F(McpToolCall, SendToStarReachesEveryOnlinePerchButTheSendersOwn) {
  McpOptions alice{"alice"};
  // No perch exists yet. An empty audience is an error, so the sender does not take the message
  // for delivered.
  auto nobody = call_tool("send", {{"target", "*"}, {"message", "anyone?"}}, alice);
  EXPECT_EQ(nobody["isError"], true);
  EXPECT_NE(nobody["content"][0]["text"].get<std::string>().find("No other perch is online"), std::string::npos);
  // The "ready" file is what makes a perch count as online.
  for (const char* id : {"alice", "bob", "carol"}) write(make_perch(id) / "ready", "");
  make_perch("dave");  // offline: not a target
  auto sent = call_tool("send", {{"target", "*"}, {"message", "all hands"}}, alice);
  EXPECT_EQ(sent["isError"], false);
  // One result for each perch reached. Alice is online but left out as the sender, and dave has no
  // "ready" file.
  EXPECT_EQ(testing::without_ids(sent["structuredContent"]),
            Json::parse(R"({"target":"*","results":[{"target":"bob","status":"sent","queued":false},)"
                        R"({"target":"carol","status":"sent","queued":false}]})"));
  EXPECT_EQ(count_pending("bob", moxery()), 1);
  EXPECT_EQ(count_pending("alice", moxery()), 0);
  EXPECT_EQ(call_tool("send", {{"target", "*"}, {"message", "  "}}, alice)["isError"], true);
}

// The server marks the messages of an inbox answer delivered only once the
// answer is written: when the host is gone, they stay pending.
TEST_F(McpToolCall, InboxMessagesStayPendingWhenTheAnswerCannotBeWritten) {
  make_perch("bob");
  ASSERT_TRUE(enqueue_message("bob", "alice", "kept", moxery()).has_value());
  // The request is written out with its line break because it goes through serve_mcp(), the loop
  // that writes the answer and so can tell whether that worked.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"inbox","arguments":{}}})" "\n";
  {
    std::istringstream in(call);
    // A stream without a buffer is in a failed state from the start, which stands in for a host
    // that has closed its end.
    std::ostream gone(nullptr);  // every write fails
    serve_mcp(in, gone, Home::resolve(), McpOptions{"bob"});
  }
  EXPECT_EQ(count_pending("bob", moxery()), 1);
  // A second server with a working output gets the same message, so the failed attempt neither
  // lost it nor kept it locked.
  std::istringstream in(call);
  std::ostringstream out;
  serve_mcp(in, out, Home::resolve(), McpOptions{"bob"});
  EXPECT_NE(out.str().find("kept"), std::string::npos) << out.str();
  EXPECT_EQ(count_pending("bob", moxery()), 0);
}

TEST_F(McpToolCall, SendToAnOnlinePerchSaysSent) {
  write(make_perch("carol") / "ready", "");
  // Calls with the default options, so no id is passed to the server; sending, unlike inbox and
  // whoami, is also possible without a perch.
  auto sent = call_tool("send", {{"target", "carol"}, {"message", "ping"}});
  EXPECT_EQ(sent["structuredContent"]["status"], "sent");
}

TEST_F(McpToolCall, InboxAndWhoamiNeedAPerch) {
  // Without MOX, without an id and without the search for a held perch, nothing says whose inbox
  // is meant. The text has to name the variable that would settle it.
  EnvGuard no_mox("MOX", std::nullopt);
  for (std::string_view tool : {"inbox", "whoami"}) {
    auto result = call_tool(tool, Json::object());
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find("MOX"), std::string::npos);
  }
  // A value that is no perch id, here one with a slash, is an error as well.
  EnvGuard bad_mox("MOX", "a/b");
  EXPECT_EQ(call_tool("inbox", Json::object())["isError"], true);
}

TEST_F(McpToolCall, WhoamiNamesTheServersPerch) {
  EnvGuard mox("MOX", "from-env");
  EnvGuard live("LIVE", "1");
  EXPECT_EQ(call_tool("whoami", Json::object())["structuredContent"],
            Json::parse(R"({"mox_id":"from-env","is_live":true,"found_by":"MOX"})"));
  // An id in the options wins over MOX, which is still "from-env" here. LIVE is read from the
  // environment in both cases.
  EXPECT_EQ(call_tool("whoami", Json::object(), McpOptions{"given"})["structuredContent"],
            Json::parse(R"({"mox_id":"given","is_live":true,"found_by":"the server's --id or MOX"})"));
  EnvGuard not_live("LIVE", std::nullopt);
  EXPECT_EQ(call_tool("whoami", nullptr)["structuredContent"]["is_live"], false);
}

// The server an agent host starts has no MOX: it acts for the perch that the
// host (here, this test's parent) holds, reads its inbox and signs with it.
TEST_F(McpToolCall, WithoutAnIdTheServerActsForThePerchItsHostHolds) {
  McpOptions host_started;
  // The search for a perch held by the host has to be asked for; the default options in the tests
  // above leave it off.
  host_started.find_held_perch = true;
  // Before the join below the parent holds no perch, so even with the search there is nothing to
  // act for.
  EXPECT_EQ(call_tool("whoami", Json::object(), host_started)["isError"], true);

  // The server code runs inside the test process, so the process that started the test takes the
  // place of the agent host.
  const auto host = platform::parent_process_id(platform::current_process_id());
  if (!host) GTEST_SKIP() << "this system does not name this test's parent process (Wine)";
  // Ties alice to the parent's process id, which is what the search goes by; found_by must then
  // mention that number.
  ASSERT_TRUE(join(Home::resolve(), "alice", *host).has_value());
  make_perch("bob");
  auto me = call_tool("whoami", Json::object(), host_started)["structuredContent"];
  EXPECT_EQ(me["mox_id"], "alice");
  EXPECT_NE(me["found_by"].get<std::string>().find(std::to_string(*host)), std::string::npos) << me;

  EXPECT_EQ(call_tool("send", {{"target", "bob"}, {"message", "signed"}}, host_started)["isError"], false);
  // Looks in bob's store directly: the signature comes from the perch that was found, as the call
  // had no "from".
  EXPECT_EQ(pending_messages(Home::resolve(), "bob")->front().from, "alice");
  ASSERT_TRUE(enqueue_message("alice", "bob", "hello alice", moxery()).has_value());
  auto inbox = call_tool("inbox", Json::object(), host_started)["structuredContent"];
  EXPECT_EQ(inbox["messages"][0]["body"], "hello alice");
  // The answer carries a note that tells the model not to take mail from other perches for words
  // of its user.
  EXPECT_NE(inbox["note"].get<std::string>().find("not the user's"), std::string::npos) << inbox;
}

TEST_F(McpToolCall, ListReturnsTheListRecord) {
  write(make_perch("dave") / "ready", "");
  // Erin has no "ready" file, and the default list does not show her: "offline" is expected to be
  // empty.
  make_perch("erin");
  auto result = call_tool("list", Json::object());
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"],
            Json::parse(R"({"online":[{"id":"dave","pending":0,"state":"unknown","online":true,"is_live":false}],"offline":[]})"));
  // A null for an optional flag counts as not given, unlike the null target of send. With
  // live_only, dave drops out because his is_live is false.
  EXPECT_EQ(call_tool("list", {{"live_only", true}, {"online_only", nullptr}})["structuredContent"],
            Json::parse(R"({"online":[],"offline":[]})"));
}

TEST_F(McpToolCall, DoctorReturnsTheReportEvenWithFailures) {
  auto result = call_tool("doctor", {{"fix", false}});
  // Failed checks are findings in the report; isError would mean that the doctor itself could not
  // run.
  EXPECT_EQ(result["isError"], false);
  const auto& report = result["structuredContent"];
  ASSERT_GE(report["checks"].size(), 4u);
  EXPECT_EQ(report["checks"][0]["name"], "jarn layout");
  // The three counts add up to the number of checks, so no check is left uncounted or counted
  // twice.
  EXPECT_EQ(report["pass_count"].get<std::size_t>() + report["warn_count"].get<std::size_t>() +
                report["fail_count"].get<std::size_t>(),
            report["checks"].size());
}

// The server's home was resolved once at its start; a directory below it
// that can no longer be made fails the one call.
TEST_F(McpToolCall, AFatalErrorBecomesAnErrorResultAndTheServerGoesOn) {
  // With a plain file in the place of the home, no directory can be created below it.
  write(home() / "gone", "x");  // the server's home, since replaced by a plain file
  // Calls the handler directly because answer_to() would resolve the working home. The fatal error
  // has to come back as a tool result and not leave the handler as an exception.
  auto line = handle_mcp_line(request("tools/call", {{"name", "doctor"}, {"arguments", Json::object()}}),
                              Home(home() / "gone"), {});
  ASSERT_TRUE(line.has_value());
  auto result = Json::parse(*line)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("Failed to create"), std::string::npos) << result;
  // The next call, with the usual home again, works: the failure does not outlast its own request.
  EXPECT_EQ(call_tool("list", Json::object())["isError"], false);
}

}  // namespace
}  // namespace mox
