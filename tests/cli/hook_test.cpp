// `mox hook` played the way the agent host runs it: a process per hook, the
// hook input on standard input, the answer on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/start_program.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;
using testing::run_mox;

// Inputs as the host documents them, one per event.
std::string session_start_input(std::string_view session, std::string_view cwd, std::string_view source) {
  // In nlohmann::json, a braced list whose elements are all pairs starting with a string becomes
  // an object, so this builds one JSON object. dump() gives it as one line of text, ready to be
  // the hook's standard input.
  return nlohmann::json{{"session_id", session},
                        {"transcript_path", "/home/u/.claude/projects/p/" + std::string(session) + ".jsonl"},
                        {"cwd", cwd},
                        {"hook_event_name", "SessionStart"},
                        {"source", source}}
      .dump();
}

std::string post_tool_input(std::string_view session, std::string_view cwd) {
  // The input has no agent_id, so it stands for a tool call by the main agent. The waiter test
  // parses this text and adds that key to play a subagent. The nested braces for tool_input and
  // tool_response become objects by the same pair rule, even with a single pair in tool_input.
  return nlohmann::json{{"session_id", session},
                        {"transcript_path", "/home/u/.claude/projects/p/t.jsonl"},
                        {"cwd", cwd},
                        {"permission_mode", "default"},
                        {"hook_event_name", "PostToolUse"},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", "ls"}}},
                        {"tool_response", {{"stdout", "a\nb"}, {"stderr", ""}, {"interrupted", false}}}}
      .dump();
}

std::string stop_input(std::string_view session, bool active) {
  // The directory is /work/beta whatever session is passed. The waiter test uses this input for
  // alpha and still gets alpha's mail, so there the perch comes from the project directory or the
  // session id, not from cwd.
  return nlohmann::json{{"session_id", session}, {"cwd", "/work/beta"}, {"hook_event_name", "Stop"},
                        {"stop_hook_active", active}}
      .dump();
}

std::string session_end_input(std::string_view session, std::string_view cwd) {
  return nlohmann::json{{"session_id", session}, {"cwd", cwd}, {"hook_event_name", "SessionEnd"},
                        {"reason", "exit"}}
      .dump();
}

constexpr std::string_view kAlphaSession = "1f0c3a52-9b7e-4d21-8c3a-2e5f6a7b8c9d";
constexpr std::string_view kBetaSession = "7d4e2b19-0a6c-4f38-b5e1-9c8d7e6f5a4b";
// The names equal the last part of /work/alpha and /work/beta. The tests expect a session in such
// a project to be given that perch name, so a changed path needs a changed name here.
constexpr std::string_view kAlpha = "alpha";
constexpr std::string_view kBeta = "beta";

// Counts matches that do not overlap, since each search resumes past the whole previous match:
// "aa" in "aaaa" gives 2. The part must not be empty, because the search position would then stay
// where it is and the loop would not end.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class Hook : public testing::TempHome {
 protected:
  static testing::MoxRun hook(std::vector<std::string> args, const std::string& input) {
    // The subcommand has to come first on the command line. args is the helper's own copy, so
    // inserting into it leaves the caller's list as it was; the case table below relies on that.
    args.insert(args.begin(), "hook");
    return run_mox(args, input);
  }

  // As the host runs a session's hooks: in the environment it gives them.
  static testing::MoxRun session_hook(std::string_view project, std::vector<std::string> args,
                                      const std::string& input) {
    // The guard is a local so that the variable is set for the whole run of the hook and no
    // longer. Tests that call hook() directly run without it, and their perch must then follow
    // from the input.
    EnvGuard project_dir{"CLAUDE_PROJECT_DIR", std::string(project)};
    return hook(std::move(args), input);
  }

  // The text the host would put before the model, from a hook's answer.
  static std::string context_of(const testing::MoxRun& run, std::string_view event) {
    // Parsing throws on empty output, so this helper suits hooks that are expected to speak. For a
    // silent hook, compare run.out with "" instead.
    auto answer = nlohmann::json::parse(run.out);
    // A missing key reads as null here, which does not equal the event, so a wrong shape is
    // reported with the full answer. The get below then throws if additionalContext is not a
    // string.
    EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], event) << run.out;
    return answer["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }

  // value() throws when there is no count to give, so a spool that cannot be read fails the test
  // rather than passing for an empty one.
  std::int64_t pending(std::string_view id) { return count_pending(id, moxery()).value(); }

  // These keep the environment of whoever runs the tests out of the results: a MOX set there would
  // name the perch, and a CLAUDE_ENV_FILE would be written to. As members they are built before a
  // test's own guards and destroyed after them, so a test can override one and have the changes
  // undone in the right order.
  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
  EnvGuard project_{"CLAUDE_PROJECT_DIR", std::nullopt};
  EnvGuard env_file_{"CLAUDE_ENV_FILE", std::nullopt};
};

TEST_F(Hook, TwoSessionsMeetAndTheMessageReachesTheModelOnce) {
  const auto env_file = home() / "alpha.env";
  {
    // The inner block limits the env file to alpha's start. Beta's start below runs without one
    // and must still succeed.
    EnvGuard env{"CLAUDE_ENV_FILE", path_to_text(env_file)};
    auto alpha = session_hook("/work/alpha", {"session-start"},
                              session_start_input(kAlphaSession, "/work/alpha", "startup"));
    ASSERT_EQ(alpha.code, 0) << alpha.err;
    EXPECT_EQ(alpha.err, "");
    EXPECT_NE(context_of(alpha, "SessionStart").find("You are alpha on mox"), std::string::npos) << alpha.out;
  }
  // The name alpha has no character that the shell treats specially, so it is written bare.
  // MoxFromTheEnvironmentNamesThePerch covers a name that needs quotes.
  EXPECT_EQ(read_file(env_file), "export MOX=alpha\nexport LIVE=1\n");

  auto beta = session_hook("/work/beta", {"session-start"}, session_start_input(kBetaSession, "/work/beta", "startup"));
  ASSERT_EQ(beta.code, 0) << beta.err;
  const auto introduction = context_of(beta, "SessionStart");
  EXPECT_NE(introduction.find("You are beta on mox"), std::string::npos) << introduction;
  // Alpha started first and has not ended, so beta's introduction must list it. Swapping the two
  // starts would break this check.
  EXPECT_NE(introduction.find("Online: alpha."), std::string::npos) << introduction;
  EXPECT_NE(introduction.find("No messages wait"), std::string::npos) << introduction;

  auto sent = run_mox({"send", std::string(kBeta), "the build is green", "--from", std::string(kAlpha)});
  // The words "sent to" also show that beta counts as online; for an offline perch the same
  // command answers "queued for". The ids are stripped because they are not known beforehand.
  EXPECT_EQ(testing::without_ids(sent.out), "sent to beta\n") << sent.err;

  // The session's working directory has moved; its project has not.
  auto first = session_hook("/work/beta", {"post-tool"}, post_tool_input(kBetaSession, "/work/beta/src"));
  ASSERT_EQ(first.code, 0) << first.err;
  const auto mail = context_of(first, "PostToolUse");
  // The count matters as much as the presence: a message repeated inside one answer would make it
  // 2.
  EXPECT_EQ(occurrences(mail, "the build is green"), 1u) << mail;
  EXPECT_NE(testing::without_ids(mail).find("alpha: the build is green"), std::string::npos) << mail;
  EXPECT_EQ(pending(kBeta), 0);

  // The first hook took the message, so this one has nothing to tell. It must then write nothing
  // at all, not an empty JSON answer.
  auto second = session_hook("/work/beta", {"post-tool"}, post_tool_input(kBetaSession, "/work/beta"));
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");

  // Alpha resumes with the session id that already holds the perch. It must get its own name back
  // and not be treated as a second agent, which would be given a suffix.
  auto resumed = session_hook("/work/alpha", {"session-start"},
                              session_start_input(kAlphaSession, "/work/alpha", "resume"));
  EXPECT_NE(context_of(resumed, "SessionStart").find("You are alpha on mox"), std::string::npos);

  auto ended = session_hook("/work/beta", {"session-end"}, session_end_input(kBetaSession, "/work/beta"));
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  auto listed = nlohmann::json::parse(run_mox({"list", "--online", "--json"}).out);
  // An assertion rather than an expectation, because the next line reads element 0. One entry
  // means that beta's session-end took it offline while alpha stayed.
  ASSERT_EQ(listed["online"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["online"][0]["id"], kAlpha);
}

// A project keeps its perch across sessions: a restart (a new session id)
// takes it again with the mail that came in between, and /clear (a new
// session id, the same host process) keeps it.
// A hook shows each message with its id, and the sender learns that a hook
// showed it.
TEST_F(Hook, ShowsTheIdsAndTheSenderLearnsThatAHookShowedTheMessage) {
  auto beta = session_hook("/work/beta", {"session-start"}, session_start_input(kBetaSession, "/work/beta", "startup"));
  ASSERT_EQ(beta.code, 0) << beta.err;
  // Alpha gets a perch but no session. It is the sender whose receipts are read below.
  make_perch("alpha");
  const auto ids = testing::ids_in(run_mox({"send", std::string(kBeta), "deploy done", "--from", "alpha"}).out);
  // One target gives one id. The test stops here otherwise, since ids[0] is used to build the
  // expected line.
  ASSERT_EQ(ids.size(), 1u);
  auto shown = session_hook("/work/beta", {"post-tool"}, post_tool_input(kBetaSession, "/work/beta"));
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(context_of(shown, "PostToolUse").find("alpha [id " + ids[0] + "]: deploy done"), std::string::npos)
      << shown.out;
  auto receipts = nlohmann::json::parse(run_mox({"sent", "alpha", "--json"}).out)["messages"];
  ASSERT_EQ(receipts.size(), 1u);
  // "shown" with "hook" ties the receipt to the post-tool run above, the one step here that put
  // the message before the model.
  EXPECT_EQ(receipts[0]["state"], "shown");
  EXPECT_EQ(receipts[0]["shown_by"], "hook");
}

TEST_F(Hook, ARestartedSessionKeepsItsProjectsPerchAndItsMail) {
  constexpr std::string_view kRestarted = "0b9e8d7c-6a5f-4e3d-2c1b-0a9f8e7d6c5b";
  constexpr std::string_view kCleared = "5c4b3a29-1807-4f6e-5d4c-3b2a19087f6e";
  auto first = session_hook("/work/api", {"session-start"}, session_start_input(kAlphaSession, "/work/api", "startup"));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(context_of(first, "SessionStart").find("You are api on mox"), std::string::npos) << first.out;
  // Ending the first session takes the perch offline but does not remove it. Without this step the
  // message below would not be reported as queued for an offline perch.
  ASSERT_EQ(session_hook("/work/api", {"session-end"}, session_end_input(kAlphaSession, "/work/api")).code, 0);

  auto queued = run_mox({"send", "api", "while you were away", "--from", "web"});
  EXPECT_EQ(testing::without_ids(queued.out), "queued for api (offline)\n") << queued.err;

  auto restarted = session_hook("/work/api", {"session-start"}, session_start_input(kRestarted, "/work/api", "startup"));
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  const auto introduction = context_of(restarted, "SessionStart");
  EXPECT_NE(introduction.find("You are api on mox"), std::string::npos) << introduction;
  // The introduction gives the count and leaves the mail pending. The text itself comes with the
  // post-tool hook below, which is what brings the pending count to 0.
  EXPECT_NE(introduction.find("1 message waits for you"), std::string::npos) << introduction;
  auto mail = session_hook("/work/api", {"post-tool"}, post_tool_input(kRestarted, "/work/api/src"));
  EXPECT_NE(testing::without_ids(context_of(mail, "PostToolUse")).find("web: while you were away"), std::string::npos) << mail.out;
  EXPECT_EQ(pending("api"), 0);

  // No session-end comes before this start, so the perch is still held under the restarted
  // session's id when a third id asks for it. It must stay api and not become api-2.
  auto cleared = session_hook("/work/api", {"session-start"}, session_start_input(kCleared, "/work/api", "clear"));
  EXPECT_NE(context_of(cleared, "SessionStart").find("You are api on mox"), std::string::npos) << cleared.out;
  auto listed = nlohmann::json::parse(run_mox({"list", "--json"}).out);
  // Online and offline are added up because the point is the number of perches: three session ids
  // in one project must leave one perch, with no leftover under another name.
  EXPECT_EQ(listed["online"].size() + listed["offline"].size(), 1u) << listed.dump();
}

// While a live other agent holds the project's perch, a new session takes
// the next free one, and its hooks find it again by the session id.
TEST_F(Hook, ASecondLiveAgentInTheProjectGetsASuffixedPerch) {
  // The helper process is there to be a live holder of the perch. Its pid goes to join below, and
  // it must keep running until the second session has started, or api would be free to take.
  auto other = testing::start_program(testing::mox_program(), {"mcp"}, true);  // runs until its input ends
  auto joined = run_mox({"join", "api", "--pid", std::to_string(other.pid())});
  ASSERT_EQ(joined.code, 0) << joined.err;

  auto second = session_hook("/work/api", {"session-start"}, session_start_input(kBetaSession, "/work/api", "startup"));
  ASSERT_EQ(second.code, 0) << second.err;
  const auto introduction = context_of(second, "SessionStart");
  EXPECT_NE(introduction.find("You are api-2 on mox"), std::string::npos) << introduction;
  EXPECT_NE(introduction.find("Online: api."), std::string::npos) << introduction;

  ASSERT_EQ(run_mox({"send", "api-2", "for the second one"}).code, 0);
  // The project directory alone would lead to api, which the helper holds. Mail for api-2 arrives
  // because the input carries the session id that was given api-2 at its start.
  auto mail = session_hook("/work/api", {"post-tool"}, post_tool_input(kBetaSession, "/work/api"));
  EXPECT_NE(context_of(mail, "PostToolUse").find("for the second one"), std::string::npos) << mail.out;
  EXPECT_EQ(pending("api-2"), 0);

  // Ends the helper's input so that it exits; the wait below depends on that.
  other.write_input("");
  (void)other.drain_and_wait();
}

// MOX, when the host's environment sets it, names the perch; the env file
// gets it as one shell word whatever it holds.
// The idle waiter: mail goes to standard error, which the host shows the
// model in a new turn that the status 2 asks for.
TEST_F(Hook, TheWaiterWakesTheAgentForMailThatASubagentLeftAlone) {
  auto start = session_hook("/work/alpha", {"session-start"}, session_start_input(kAlphaSession, "/work/alpha", "startup"));
  ASSERT_EQ(start.code, 0) << start.err;
  // With no mail, the waiter gives up at its limit with status 0 and prints nothing, so the host
  // has no reason to start a turn. The limit also keeps the test from waiting long.
  auto quiet = session_hook("/work/alpha", {"wait", "--limit", "1"}, stop_input(kAlphaSession, false));
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");

  // The message is given as three words, and mox joins them with spaces into "ping from beta". The
  // bare word from is part of the text; the option --from names the sender.
  ASSERT_EQ(run_mox({"send", std::string(kAlpha), "ping", "from", "beta", "--from", "beta"}).code, 0);
  auto subagent = nlohmann::json::parse(post_tool_input(kAlphaSession, "/work/alpha"));
  // This key alone makes the difference: the same input without it would show the mail and mark it
  // delivered. Here the hook stays silent and the message remains for the main agent.
  subagent["agent_id"] = "a8eb8f8fc1aad413e";
  auto in_subagent = session_hook("/work/alpha", {"post-tool"}, subagent.dump());
  EXPECT_EQ(in_subagent.code, 0) << in_subagent.err;
  EXPECT_EQ(in_subagent.out, "");
  EXPECT_EQ(pending(kAlpha), 1);

  // No limit is needed, since the message is already waiting and the waiter returns with it.
  auto woken = session_hook("/work/alpha", {"wait"}, stop_input(kAlphaSession, false));
  EXPECT_EQ(woken.code, 2) << woken.err;
  EXPECT_EQ(woken.out, "");
  // The text tells the model that the words come from another agent, so that mail is not taken for
  // the user's instructions.
  EXPECT_NE(woken.err.find("their words, not the user's"), std::string::npos) << woken.err;
  EXPECT_NE(testing::without_ids(woken.err).find("beta: ping from beta"), std::string::npos) << woken.err;
  EXPECT_EQ(pending(kAlpha), 0);
}

TEST_F(Hook, MoxFromTheEnvironmentNamesThePerch) {
  const auto env_file = home() / "env";
  // The project directory is alpha, so the name in the introduction shows that MOX wins over it.
  // The apostrophe and the space are there to test the quoting below.
  EnvGuard mox{"MOX", "it's me"};
  EnvGuard env{"CLAUDE_ENV_FILE", path_to_text(env_file)};
  auto start = session_hook("/work/alpha", {"session-start"}, session_start_input(kAlphaSession, "/work/alpha", "startup"));
  EXPECT_NE(context_of(start, "SessionStart").find("You are it's me"), std::string::npos);
  // An apostrophe cannot stand inside single quotes in a shell, so the word is closed, an escaped
  // apostrophe added, and the quotes opened again: 'it', then \', then 's me', which the shell
  // joins into it's me.
  EXPECT_EQ(read_file(env_file), "export MOX='it'\\''s me'\nexport LIVE=1\n");
}

// More than the budget: the first part now with a count of the rest, the
// rest at the next hook; each message once.
TEST_F(Hook, LongMailComesInPartsEachMessageOnce) {
  make_perch(std::string(kBeta));
  // Twelve bodies of 1000 bytes come to over 12000 bytes, more than the 8392 that the first answer
  // may hold, so a split is certain.
  const std::string body(1000, 'x');
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(run_mox({"send", std::string(kBeta), "m" + std::to_string(i) + " " + body}).code, 0);
  }
  auto first = context_of(hook({"post-tool"}, post_tool_input(kBetaSession, "/work/beta")), "PostToolUse");
  // 8 * 1024 is 8192 bytes for the mail; the further 200 leave room for the text around it.
  EXPECT_LE(first.size(), 8u * 1024 + 200);
  // Searching for the full body counts messages that came whole. One cut in the middle would not
  // be counted, and the sums below would no longer reach 12.
  const auto shown = occurrences(first, body);
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 12u);
  EXPECT_NE(first.find(std::to_string(12 - shown) + " more messages: run mox recv beta"), std::string::npos)
      << first;
  // What was not shown must still be pending. If 7 messages were shown, the note says 5 more and
  // the spool holds 5.
  EXPECT_EQ(pending(kBeta), static_cast<std::int64_t>(12 - shown));

  auto rest = context_of(hook({"post-tool"}, post_tool_input(kBetaSession, "/work/beta")), "PostToolUse");
  EXPECT_EQ(occurrences(rest, body), 12 - shown) << rest;
  // Both answers are searched together, so a message that was lost gives 0 and one that came in
  // both gives 2. The first and the last message sent stand for the two ends of the queue.
  EXPECT_EQ(occurrences(first + rest, "m0 "), 1u);
  EXPECT_EQ(occurrences(first + rest, "m11 "), 1u);
  EXPECT_EQ(pending(kBeta), 0);
}

TEST_F(Hook, PromptAndStopAnswerInTheirEventsForm) {
  make_perch(std::string(kBeta));
  ASSERT_EQ(run_mox({"send", std::string(kBeta), "first"}).code, 0);
  // The input has no hook_event_name, so the event in the answer has to come from the prompt
  // argument.
  auto prompt = hook({"prompt"}, R"({"session_id":"7d4e2b19-0a6c","cwd":"/work/beta","prompt":"go on"})");
  EXPECT_NE(context_of(prompt, "UserPromptSubmit").find("first"), std::string::npos);

  ASSERT_EQ(run_mox({"send", std::string(kBeta), "second"}).code, 0);
  // Without --hold-for-mail, or when the host already holds the turn for a
  // Stop hook, stop says nothing and the message waits.
  EXPECT_EQ(hook({"stop"}, stop_input(kBetaSession, false)).out, "");
  EXPECT_EQ(hook({"stop", "--hold-for-mail"}, stop_input(kBetaSession, true)).out, "");
  EXPECT_EQ(pending(kBeta), 1);

  auto held = hook({"stop", "--hold-for-mail"}, stop_input(kBetaSession, false));
  auto answer = nlohmann::json::parse(held.out);
  // Stop answers in another form than the other hooks: a decision to block, with the mail in its
  // reason. That is why context_of is not used here.
  EXPECT_EQ(answer["decision"], "block");
  EXPECT_NE(answer["reason"].get<std::string>().find("second"), std::string::npos);
  EXPECT_EQ(pending(kBeta), 0);
}

// Every failure: exit 0, one line on standard error, the waiting message
// still pending.
TEST_F(Hook, BadInputsNeverBreakTheHostNorLoseMail) {
  make_perch(std::string(kBeta));
  ASSERT_EQ(run_mox({"send", std::string(kBeta), "keep me"}).code, 0);
  // An ordinary file, so that a home placed beneath it, as in the "no home" case, cannot be
  // created.
  const auto plain_file = home() / "plain";
  TempHome::write(plain_file, "");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // The cases share one spool and one waiting message, so a case that consumed it would also fail
  // the ones after it. The unwritable env file is the home directory itself, which cannot be
  // opened as a file to write.
  const Case cases[] = {
      {"empty input", {"post-tool"}, "", {}},
      {"not JSON", {"post-tool"}, "session_id=7d4e2b19", {}},
      {"a JSON array", {"post-tool"}, R"([{"session_id":"7d4e2b19"}])", {}},
      {"missing session_id", {"post-tool"}, R"({"cwd":"/work/beta","hook_event_name":"PostToolUse"})", {}},
      {"unwritable CLAUDE_ENV_FILE",
       {"session-start"},
       session_start_input(kBetaSession, "/work/beta", "startup"),
       {{"CLAUDE_ENV_FILE", path_to_text(home())}}},
      {"no home",
       {"post-tool"},
       post_tool_input(kBetaSession, "/work/beta"),
       {{"JARN_HOME", path_to_text(plain_file / "jarn")}}},
      {"unknown event", {"bogus"}, post_tool_input(kBetaSession, "/work/beta"), {}},
      {"unknown option", {"post-tool", "--frobnicate"}, post_tool_input(kBetaSession, "/work/beta"), {}},
  };
  for (const auto& c : cases) {
    // The guards must last through the run, so they are kept in a vector outside the loop that
    // makes them. Holding them by pointer means that growth of the vector does not move a guard.
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvGuard>(name, value));
    auto run = hook(c.args, c.input);
    // The environment goes back before the checks, so that they look at the test's own home and
    // not at the one the case set.
    env.clear();
    EXPECT_EQ(run.code, 0) << c.name;
    // Counting newlines checks that there is one complete line: a silent failure gives 0, and a
    // message over two lines gives 2.
    EXPECT_EQ(occurrences(run.err, "\n"), 1u) << c.name << ": " << run.err;
    EXPECT_TRUE(run.err.starts_with("mox hook")) << c.name << ": " << run.err;
    EXPECT_EQ(pending(kBeta), 1) << c.name;
  }
}

}  // namespace
}  // namespace mox
