/*
 * Checks how parse_hook_input turns a host's JSON text into a HookInput, or into an exact error
 * message. One test covers accepted input with known, unknown and absent fields, the other a table
 * of refused texts.
 */
#include <gtest/gtest.h>

#include "commands/hosts/hook_input.hpp"

namespace mox {
namespace {

TEST(HookInput, ReadsTheFieldsItUsesAndIgnoresTheRest) {
  auto input = parse_hook_input(
      R"({"session_id":"abc","transcript_path":"/t.jsonl","cwd":"/work/p","hook_event_name":"SessionStart",)"
      R"("source":"resume","stop_hook_active":true,"tool_input":{"command":"ls"},"extra":[1,2]})");
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->session_id, "abc");
  EXPECT_EQ(input->cwd, "/work/p");
  EXPECT_EQ(input->source, "resume");
  EXPECT_TRUE(input->stop_hook_active);
  EXPECT_EQ(input->hook_event_name, "SessionStart");

  auto bare = parse_hook_input(R"({"session_id":"abc"})");
  ASSERT_TRUE(bare.has_value());
  // An absent cwd stays distinct from an empty one, while an absent stop_hook_active simply reads
  // as false.
  EXPECT_EQ(bare->cwd, std::nullopt);
  EXPECT_FALSE(bare->stop_hook_active);
}

TEST(HookInput, RefusesWhatIsNotAnObjectWithASession) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The rows go from unreadable text, through JSON of the wrong shape, to single bad fields. An
  // empty session_id gets the same message as a missing one, but a number gets its own. Optional
  // fields may be absent, yet a wrong type in one refuses the whole input.
  const Case cases[] = {
      {"", "the hook input is empty (expected a JSON object)"},
      {"{", "the hook input is not JSON"},
      {"[1]", "the hook input is not a JSON object"},
      {"{}", "the hook input has no session_id"},
      {R"({"session_id":""})", "the hook input has no session_id"},
      {R"({"session_id":7})", "the hook input's session_id is not a string"},
      {R"({"session_id":"a","cwd":[]})", "the hook input's cwd is not a string"},
      {R"({"session_id":"a","stop_hook_active":"yes"})", "the hook input's stop_hook_active is not true or false"},
  };
  for (const auto& c : cases) {
    auto input = parse_hook_input(c.text);
    // Stops at the first text that is wrongly accepted, because error() may not be called on a
    // result that holds a value.
    ASSERT_FALSE(input.has_value()) << c.text;
    EXPECT_EQ(input.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace mox
