#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "commands/hosts/hook.hpp"
#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;

TEST(HostHooks, EveryWordNamesItsEventAndEachHostEventRunsAHookOnce) {
  std::set<std::pair<HookEvent, std::string_view>> rows;
  for (const auto& hook : host_hooks()) {
    EXPECT_EQ(hook_event(hook.word), hook.event) << hook.word;
    EXPECT_TRUE(rows.insert({hook.event, hook.host_event}).second) << hook.word;
    EXPECT_TRUE(hook.command.starts_with("mox hook " + std::string(hook.word))) << hook.command;
    EXPECT_EQ(hook.async_rewake, hook.event == HookEvent::Wait) << hook.word;
  }
  EXPECT_EQ(hook_words(), "session-start, wait, prompt, post-tool, stop, session-end");
  EXPECT_FALSE(hook_event("Stop"));
  EXPECT_FALSE(hook_event(""));
}

HookInput session_input() {
  HookInput input;
  input.session_id = "session-1";
  return input;
}

class Hook : public testing::TempHome {
 protected:
  EnvGuard mox_{"MOX", "alice"};
  const Home home_{Home::resolve()};
  const HookInput input_ = session_input();
};

// The mail goes out in the host's answer, and is delivered only once written.
TEST_F(Hook, PostToolShowsMailOnceWrittenAndKeepsItWhenTheWriteFails) {
  make_perch("alice");
  ASSERT_TRUE(enqueue_message("alice", "bob", "the build is green", moxery()).has_value());

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(run_hook(home_, HookEvent::PostTool, input_, {}, {broken, broken}).has_value());
  EXPECT_EQ(pending_messages(home_, "alice")->size(), 1u);

  std::ostringstream out;
  ASSERT_TRUE(run_hook(home_, HookEvent::PostTool, input_, {}, {out, out}).has_value());
  EXPECT_NE(out.str().find(R"("hookEventName":"PostToolUse")"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("bob: the build is green"), std::string::npos) << out.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());
}

TEST_F(Hook, StopHoldsTheTurnOnlyWhenAskedAndNotTwice) {
  make_perch("alice");
  ASSERT_TRUE(enqueue_message("alice", "bob", "wait for me", moxery()).has_value());
  std::ostringstream quiet;
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, input_, {}, {quiet, quiet}).has_value());
  EXPECT_EQ(quiet.str(), "");
  HookInput again = input_;
  again.stop_hook_active = true;
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, again, {.hold_for_mail = true}, {quiet, quiet}).has_value());
  EXPECT_EQ(quiet.str(), "");

  std::ostringstream held;
  ASSERT_TRUE(run_hook(home_, HookEvent::Stop, input_, {.hold_for_mail = true}, {held, held}).has_value());
  EXPECT_NE(held.str().find(R"("decision":"block")"), std::string::npos) << held.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());
}

}  // namespace
}  // namespace mox
