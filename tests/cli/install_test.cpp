// `mox install claude-code` and `mox uninstall claude-code` on real files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/hosts/claude/install.hpp"
#include "platform/env.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using testing::run_mox;

class Install : public testing::TempHome {
 protected:
  fs::path project() const { return home() / "project"; }
  fs::path settings() const { return project() / ".claude" / "settings.json"; }
  fs::path servers() const { return project() / ".mcp.json"; }

  testing::MoxRun install(const std::string& command, std::vector<std::string> more = {}) {
    std::vector<std::string> args{command, "claude-code", "--project", path_to_text(project())};
    args.insert(args.end(), more.begin(), more.end());
    return run_mox(args);
  }

  static OrderedJson parsed(const fs::path& path) { return OrderedJson::parse(read_file(path).value_or("null")); }

  static std::vector<std::string> commands(const OrderedJson& settings) {
    std::vector<std::string> out;
    for (const auto& [event, groups] : settings["hooks"].items()) {
      for (const auto& group : groups) {
        for (const auto& hook : group["hooks"]) out.push_back(event + ": " + hook["command"].get<std::string>());
      }
    }
    return out;
  }
};

const std::vector<std::string> kMoxHooks = {
    "SessionStart: mox hook session-start", "SessionStart: mox hook wait",
    "UserPromptSubmit: mox hook prompt",    "PostToolUse: mox hook post-tool",
    "Stop: mox hook stop --hold-for-mail",  "Stop: mox hook wait",
    "SessionEnd: mox hook session-end",
};

constexpr std::string_view kNextStep =
    "Next: restart Claude Code in this project, and approve the \"mox\" MCP server when it asks.\n";

TEST_F(Install, IntoAnEmptyProjectThenAgainThenOut) {
  auto first = install("install");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "created " + path_to_text(settings()) + "\ncreated " + path_to_text(servers()) + "\n" +
                           std::string(kNextStep));
  EXPECT_EQ(commands(parsed(settings())), kMoxHooks);
  EXPECT_EQ(parsed(servers()), OrderedJson::parse(R"({"mcpServers":{"mox":{"command":"mox","args":["mcp"]}}})"));
  EXPECT_FALSE(path_exists(backup_path(settings())));

  const auto settings_text = read_file(settings());
  auto again = install("install");
  EXPECT_EQ(again.out, "unchanged " + path_to_text(settings()) + "\nunchanged " + path_to_text(servers()) + "\n");
  EXPECT_EQ(read_file(settings()), settings_text);
  EXPECT_FALSE(path_exists(backup_path(settings())));

  // The project as it was: the files install made go, with no copies.
  auto out = install("uninstall");
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("removed " + path_to_text(settings())), std::string::npos) << out.out;
  EXPECT_TRUE(fs::is_empty(project())) << out.out;
}

TEST_F(Install, KeepsOtherHooksServersAndKeysAndUninstallRestoresThem) {
  const std::string settings_text = R"json({
  "permissions": {"allow": ["Bash(make:*)"]},
  "hooks": {
    "PostToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "npx prettier --write"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "guard"}]}]
  }
})json";
  const std::string servers_text = R"({"mcpServers": {"github": {"command": "gh-mcp", "args": []}}})";
  write(settings(), settings_text);
  write(servers(), servers_text);

  auto in = install("install");
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_NE(in.out.find("updated " + path_to_text(settings())), std::string::npos) << in.out;
  auto installed = parsed(settings());
  EXPECT_EQ(installed["permissions"], OrderedJson::parse(settings_text)["permissions"]);
  EXPECT_EQ(installed["hooks"]["PreToolUse"], OrderedJson::parse(settings_text)["hooks"]["PreToolUse"]);
  EXPECT_EQ(installed["hooks"]["PostToolUse"][0], OrderedJson::parse(settings_text)["hooks"]["PostToolUse"][0]);
  EXPECT_EQ(commands(installed).size(), 2 + kMoxHooks.size());
  EXPECT_EQ(parsed(servers())["mcpServers"]["github"], OrderedJson::parse(servers_text)["mcpServers"]["github"]);
  EXPECT_EQ(read_file(backup_path(settings())), settings_text);
  EXPECT_EQ(read_file(backup_path(servers())), servers_text);

  const auto installed_text = read_file(settings());
  EXPECT_EQ(install("install").code, 0);
  EXPECT_EQ(read_file(settings()), installed_text);

  ASSERT_EQ(install("uninstall").code, 0);
  EXPECT_EQ(parsed(settings()), OrderedJson::parse(settings_text));
  EXPECT_EQ(parsed(servers()), OrderedJson::parse(servers_text));
}

TEST_F(Install, LeavesAFileThatIsNotJsonAloneAndWritesNothing) {
  write(settings(), "{ \"hooks\": { // a comment\n");
  for (const char* command : {"install", "uninstall"}) {
    auto run = install(command);
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_EQ(run.err, "mox " + std::string(command) + ": " + path_to_text(settings()) +
                           " is not JSON; it was left as it is\n");
    EXPECT_EQ(read_file(settings()), "{ \"hooks\": { // a comment\n");
    EXPECT_FALSE(path_exists(servers()));
    EXPECT_FALSE(path_exists(backup_path(settings())));
  }
}

TEST_F(Install, PrintShowsTheResultAndWritesNothing) {
  auto shown = install("install", {"--print"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("# " + path_to_text(settings()) + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"command\": \"mox hook post-tool\""), std::string::npos) << shown.out;
  EXPECT_FALSE(path_exists(project()));
}

TEST_F(Install, UserScopeWritesTheUsersFiles) {
  testing::EnvGuard user{platform::is_windows() ? "USERPROFILE" : "HOME", path_to_text(home() / "user")};
  auto run = run_mox({"install", "claude-code", "--user"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(commands(parsed(home() / "user" / ".claude" / "settings.json")), kMoxHooks);
  EXPECT_TRUE(parsed(home() / "user" / ".claude.json")["mcpServers"].contains("mox"));
}

}  // namespace
}  // namespace mox
