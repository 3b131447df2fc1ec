/*
 * Checks the edits that add mox's hooks and server to a host's settings and take them out again.
 * Each edit leaves the parsed document it is given unchanged and returns a new one or an error, so
 * the tests compare whole documents. Two rules run through them: adding twice equals adding once,
 * and removing after adding gives back the original, with the user's own entries kept both ways.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/hosts/json_settings.hpp"

namespace mox {
namespace {

using Json = SettingsJson;

TEST(ClaudeSettings, AddsHooksBesideOthersOnceAndTakesOnlyThemOut) {
  const auto original = Json::parse(R"({
    "model": "opus",
    "hooks": {
      "PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "fmt"}]}],
      "Stop": [{"hooks": [{"type": "command", "command": "notify"}]}]
    }
  })");
  auto installed = with_mox_hooks(original, Host::ClaudeCode);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto& hooks = (*installed)["hooks"];
  EXPECT_EQ((*installed)["model"], "opus");
  // The event already had a group of the user's; mox's is appended after it, so the user's keeps
  // its place.
  EXPECT_EQ(hooks["PostToolUse"].size(), 2u);
  EXPECT_EQ(hooks["PostToolUse"][0]["matcher"], "Edit");
  EXPECT_EQ(hooks["PostToolUse"][1],
            Json::parse(R"({"matcher":"*","hooks":[{"type":"command","command":"mox hook post-tool"}]})"));
  EXPECT_EQ(hooks["Stop"][1]["hooks"][0]["command"], "mox hook stop --hold-for-mail");
  // The waiter runs in the background, and the host wakes the agent on its
  // status 2; a session that has not had a turn yet has one too.
  const auto waiter = Json::parse(
      R"({"hooks":[{"type":"command","command":"mox hook wait","asyncRewake":true,"timeout":86460}]})");
  // Stop now holds three groups in order: the user's "notify", the stop hook and the waiter.
  EXPECT_EQ(hooks["Stop"][2], waiter);
  EXPECT_EQ(hooks["SessionStart"].size(), 2u);
  EXPECT_EQ(hooks["SessionStart"][1], waiter);
  // These events get no waiter, just the one hook group.
  for (const char* event : {"UserPromptSubmit", "SessionEnd"}) {
    EXPECT_EQ(hooks[event].size(), 1u) << event;
  }

  EXPECT_EQ(with_mox_hooks(*installed, Host::ClaudeCode), *installed);
  EXPECT_EQ(without_mox_hooks(*installed, Host::ClaudeCode), original);
  EXPECT_EQ(without_mox_hooks(original, Host::ClaudeCode), original);
  // Starting from nothing, the "hooks" object and its event lists exist only because of mox, so
  // removal has to drop the emptied containers too.
  EXPECT_EQ(without_mox_hooks(with_mox_hooks(Json::object(), Host::ClaudeCode).value(), Host::ClaudeCode), Json::object());
}

TEST(ClaudeSettings, AddsTheServerUnlessOneOfThatNameIsThere) {
  const auto others = Json::parse(R"({"mcpServers": {"git": {"command": "git-mcp"}}})");
  auto installed = with_mox_server(others);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ((*installed)["mcpServers"]["mox"], Json::parse(R"({"command":"mox","args":["mcp"]})"));
  EXPECT_EQ((*installed)["mcpServers"]["git"], others["mcpServers"]["git"]);
  EXPECT_EQ(with_mox_server(*installed), *installed);
  EXPECT_EQ(without_mox_server(*installed), others);

  // A mox server of the user's own making stays, on both ways.
  const auto own = Json::parse(R"({"mcpServers": {"mox": {"command": "mox", "args": ["mcp", "--id", "alice"]}}})");
  // The name is taken, so adding changes nothing. Removal compares more than the name: the extra
  // "--id" arguments mark this entry as the user's.
  EXPECT_EQ(with_mox_server(own), own);
  EXPECT_EQ(without_mox_server(own), own);
}

// Gemini CLI's settings hold hooks in the same shape, under its own event
// names.
TEST(GeminiSettings, AddsItsOwnEventsAndTakesOnlyThemOut) {
  const auto original = Json::parse(R"({
    "hooks": {"AfterTool": [{"matcher": "write_file", "hooks": [{"type": "command", "command": "fmt"}]}]},
    "mcpServers": {"git": {"command": "git-mcp"}}
  })");
  auto installed = with_mox_hooks(original, Host::Gemini);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto& hooks = (*installed)["hooks"];
  std::vector<std::string> events;
  for (const auto& [event, groups] : hooks.items()) events.push_back(event);
  // The order is not alphabetical: the settings type keeps keys as they were added, so the user's
  // "AfterTool" stays first and a rewritten file keeps its layout.
  EXPECT_EQ(events, (std::vector<std::string>{"AfterTool", "SessionStart", "BeforeAgent", "AfterAgent", "SessionEnd"}));
  // No "matcher" here, whereas the Claude Code group for the same command carries "*".
  EXPECT_EQ(hooks["AfterTool"][1], Json::parse(R"({"hooks":[{"type":"command","command":"mox hook post-tool"}]})"));
  EXPECT_EQ(hooks["AfterAgent"][0]["hooks"][0]["command"], "mox hook stop --hold-for-mail");
  EXPECT_EQ(with_mox_hooks(*installed, Host::Gemini), *installed);
  EXPECT_EQ(without_mox_hooks(*installed, Host::Gemini), original);
}

TEST(ClaudeSettings, RefusesDocumentsNotInTheHostsForm) {
  // Each text goes wrong at some level: the document, "hooks", an event's list, a group, or the
  // list inside a group. An unexpected shape is refused rather than overwritten.
  for (const char* text : {"[]", "3", R"({"hooks": []})", R"({"hooks": {"Stop": {}}})",
                           R"({"hooks": {"Stop": [1]}})", R"({"hooks": {"Stop": [{"hooks": {}}]}})"}) {
    EXPECT_FALSE(with_mox_hooks(Json::parse(text), Host::ClaudeCode).has_value()) << text;
    // Removal refuses them as well, although there is nothing of mox's to find.
    EXPECT_FALSE(without_mox_hooks(Json::parse(text), Host::ClaudeCode).has_value()) << text;
  }
  for (const char* text : {"[]", R"({"mcpServers": []})"}) {
    EXPECT_FALSE(with_mox_server(Json::parse(text)).has_value()) << text;
    EXPECT_FALSE(without_mox_server(Json::parse(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace mox
