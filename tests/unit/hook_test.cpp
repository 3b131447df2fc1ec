/*
 * Checks the table of hooks for each host, the event name put in an answer, and what run_hook does
 * with waiting mail. The table tests need no home. The Hook tests queue a message for alice in a
 * temporary home, run one hook event with string streams as its output, then examine both the text
 * written and the messages still pending. Mail must stay pending until a hook has written it out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/hosts/hook.hpp"
#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;

TEST(HostHooks, EveryWordNamesItsEventAndEachHostEventRunsAHookOnce) {
  for (const auto host : {Host::ClaudeCode, Host::Codex, Host::Gemini}) {
    // Keyed by the pair, so one of our events may serve several host events, but the same pairing
    // listed twice would run a hook twice and fails the insert.
    std::set<std::pair<HookEvent, std::string_view>> rows;
    std::set<HookEvent> events;
    for (const auto& hook : host_hooks(host)) {
      EXPECT_EQ(hook.host, host);
      EXPECT_EQ(hook_event(hook.word), hook.event) << hook.word;
      EXPECT_TRUE(rows.insert({hook.event, hook.host_event}).second) << hook.word;
      EXPECT_TRUE(hook.command.starts_with("mox hook " + std::string(hook.word))) << hook.command;
      // The flag has to be set for Wait and clear for the rest, so both directions are checked at
      // once.
      EXPECT_EQ(hook.async_rewake, hook.event == HookEvent::Wait) << hook.word;
      events.insert(hook.event);
    }
    // Every host has a hook at each point of a session; only Claude Code runs
    // one in the background.
    EXPECT_EQ(events.size(), host == Host::ClaudeCode ? 6u : 5u);
  }
  EXPECT_EQ(hook_words(), "session-start, wait, prompt, post-tool, stop, session-end");
  // Words are matched exactly: stop is in the list above, but the capitalised form is not.
  EXPECT_FALSE(hook_event("Stop"));
  EXPECT_FALSE(hook_event(""));
}

// hook_event_name stays unset, so answers built from this input use the default name for the
// event, such as PostToolUse.
HookInput session_input() {
  HookInput input;
  input.session_id = "session-1";
  return input;
}

// The answer names the event the host asked with: Gemini CLI's names differ
// from those of Claude Code and Codex, which share theirs.
TEST(HostHooks, TheAnswerNamesTheEventOfTheHostThatAsked) {
  struct Case {
    HookEvent event;
    std::optional<std::string> asked;
    std::string_view answered;
  };
  // The asked name is kept only if it belongs to the event. BeforeAgent fits Prompt and is echoed
  // there, but for PostTool it gives PostToolUse, as do an empty and an absent name.
  const Case cases[] = {
      {HookEvent::PostTool, std::nullopt, "PostToolUse"},     {HookEvent::PostTool, "PostToolUse", "PostToolUse"},
      {HookEvent::PostTool, "AfterTool", "AfterTool"},        {HookEvent::PostTool, "BeforeAgent", "PostToolUse"},
      {HookEvent::Prompt, "BeforeAgent", "BeforeAgent"},      {HookEvent::Prompt, "UserPromptSubmit", "UserPromptSubmit"},
      {HookEvent::SessionStart, "SessionStart", "SessionStart"}, {HookEvent::Stop, "AfterAgent", "AfterAgent"},
      {HookEvent::PostTool, "", "PostToolUse"},
  };
  for (const auto& c : cases) EXPECT_EQ(answered_event(c.event, c.asked), c.answered) << c.asked.value_or("none");
}

class Hook : public testing::TempHome {
 protected:
  EnvGuard mox_{"MOX", "alice"};
  // The TempHome base and mox_ are constructed before this member, so the home is resolved after
  // both have done their setup. Moving it above mox_ would change that order.
  const Home home_{Home::resolve()};
  const HookInput input_ = session_input();
};

// The mail goes out in the host's answer, and is delivered only once written.
TEST_F(Hook, PostToolShowsMailOnceWrittenAndKeepsItWhenTheWriteFails) {
  make_perch("alice");
  ASSERT_TRUE(enqueue_message("alice", "bob", "the build is green", moxery()).has_value());

  std::ostringstream broken;
  // With badbit set, whatever is written to the stream fails, which stands for a host that has
  // gone away.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(run_hook(home_, HookEvent::PostTool, input_, {}, {broken, broken}).has_value());
  // The failed write must not use up the message; the next run delivers this same one.
  EXPECT_EQ(pending_messages(home_, "alice")->size(), 1u);

  std::ostringstream out;
  ASSERT_TRUE(run_hook(home_, HookEvent::PostTool, input_, {}, {out, out}).has_value());
  EXPECT_NE(out.str().find(R"("hookEventName":"PostToolUse")"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("bob: the build is green"), std::string::npos) << out.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());

  // Gemini CLI asks after its tool calls with AfterTool, and reads the same
  // answer under that name.
  ASSERT_TRUE(enqueue_message("alice", "bob", "and deployed", moxery()).has_value());
  // input_ is const and shared by the tests, so the changed event name goes into a copy.
  auto gemini = input_;
  gemini.hook_event_name = "AfterTool";
  std::ostringstream answer;
  ASSERT_TRUE(run_hook(home_, HookEvent::PostTool, gemini, {}, {answer, answer}).has_value());
  // Matching from the opening brace also fixes the nesting and the order of the keys, not just the
  // name.
  EXPECT_NE(answer.str().find(R"({"hookSpecificOutput":{"hookEventName":"AfterTool","additionalContext":")"),
            std::string::npos) << answer.str();
  EXPECT_NE(answer.str().find("bob: and deployed"), std::string::npos) << answer.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());
}

TEST_F(Hook, StopHoldsTheTurnOnlyWhenAskedAndNotTwice) {
  make_perch("alice");
  ASSERT_TRUE(enqueue_message("alice", "bob", "wait for me", moxery()).has_value());
  std::ostringstream quiet;
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, input_, {}, {quiet, quiet}).has_value());
  // Without hold_for_mail the waiting message is neither shown nor allowed to hold the turn.
  EXPECT_EQ(quiet.str(), "");
  HookInput again = input_;
  // Marks a stop that already follows a held one. It overrides hold_for_mail, since otherwise a
  // turn could be held again and again.
  again.stop_hook_active = true;
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, again, {.hold_for_mail = true}, {quiet, quiet}).has_value());
  // Both calls wrote to the same stream, so it is still empty only if the second one was silent
  // too.
  EXPECT_EQ(quiet.str(), "");

  std::ostringstream held;
  // The message queued at the start is still pending, since neither quiet run consumed it. This
  // run blocks the stop and delivers the message.
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, input_, {.hold_for_mail = true}, {held, held}).has_value());
  EXPECT_NE(held.str().find(R"("decision":"block")"), std::string::npos) << held.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());
}

}  // namespace
}  // namespace mox
