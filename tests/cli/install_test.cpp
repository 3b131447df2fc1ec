// `mox install HOST` and `mox uninstall HOST` on real files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/hosts/settings_file.hpp"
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
  // The fixture does not create this directory. Tests rely on that to see whether a command made
  // it, as the --print test does.
  fs::path project() const { return home() / "project"; }
  fs::path settings() const { return project() / ".claude" / "settings.json"; }
  fs::path servers() const { return project() / ".mcp.json"; }

  // Fixes the host and the project scope, so that a test varies just the command and the extra
  // options. Tests of the user scope or of other hosts build their own arguments.
  testing::MoxRun install(const std::string& command, std::vector<std::string> more = {}) {
    std::vector<std::string> args{command, "claude-code", "--project", path_to_text(project())};
    args.insert(args.end(), more.begin(), more.end());
    return run_mox(args);
  }

  // A missing file reads as JSON null, so a comparison fails with a readable message. A file that
  // is there but is not JSON makes the parse throw, which also fails the test.
  static OrderedJson parsed(const fs::path& path) { return OrderedJson::parse(read_file(path).value_or("null")); }

  // Flattens the settings to lines such as "Stop: mox hook wait". Events come in the order of the
  // file, because ordered_json keeps it, so comparing with kMoxHooks checks the order as well as
  // the content.
  static std::vector<std::string> commands(const OrderedJson& settings) {
    std::vector<std::string> out;
    // The settings are const, so this lookup cannot add a missing key: the "hooks" key has to be
    // there, and so does the one in each group below.
    for (const auto& [event, groups] : settings["hooks"].items()) {
      for (const auto& group : groups) {
        for (const auto& hook : group["hooks"]) out.push_back(event + ": " + hook["command"].get<std::string>());
      }
    }
    return out;
  }
};

// Seven commands under five events. SessionStart and Stop have two each, since the waiter is
// started beside the hook that answers. A hook added to or moved in the installer has to be
// changed here in the same place.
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
  // The whole output is compared, so the order of the files counts: settings first, then servers,
  // then the next step.
  EXPECT_EQ(first.out, "created " + path_to_text(settings()) + "\ncreated " + path_to_text(servers()) + "\n" +
                           std::string(kNextStep));
  EXPECT_EQ(commands(parsed(settings())), kMoxHooks);
  EXPECT_EQ(parsed(servers()), OrderedJson::parse(R"({"mcpServers":{"mox":{"command":"mox","args":["mcp"]}}})"));
  // A backup keeps what was there before. Nothing was, so there must be none, and uninstall can
  // leave the project empty.
  EXPECT_FALSE(path_exists(backup_path(settings())));

  const auto settings_text = read_file(settings());
  auto again = install("install");
  // With nothing changed there is nothing to restart for, so the next step is not printed.
  EXPECT_EQ(again.out, "unchanged " + path_to_text(settings()) + "\nunchanged " + path_to_text(servers()) + "\n");
  // The text is compared rather than the parsed JSON, so a rewrite that merely changed the layout
  // would be caught too.
  EXPECT_EQ(read_file(settings()), settings_text);
  EXPECT_FALSE(path_exists(backup_path(settings())));

  // The project as it was: the files install made go, with no copies.
  auto out = install("uninstall");
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("removed " + path_to_text(settings())), std::string::npos) << out.out;
  // Empty means that the .claude directory went too, not just the two files.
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
  // The user's group must stay first and unaltered under an event that mox also uses; mox's group
  // is added after it and not merged into it.
  EXPECT_EQ(installed["hooks"]["PostToolUse"][0], OrderedJson::parse(settings_text)["hooks"]["PostToolUse"][0]);
  // The user's two commands and mox's seven make 9. A larger number would mean that an entry was
  // added twice.
  EXPECT_EQ(commands(installed).size(), 2 + kMoxHooks.size());
  EXPECT_EQ(parsed(servers())["mcpServers"]["github"], OrderedJson::parse(servers_text)["mcpServers"]["github"]);
  // The backup has to be the file's exact text, since install lays the JSON out anew and the
  // user's own spacing would otherwise be gone.
  EXPECT_EQ(read_file(backup_path(settings())), settings_text);
  EXPECT_EQ(read_file(backup_path(servers())), servers_text);

  const auto installed_text = read_file(settings());
  EXPECT_EQ(install("install").code, 0);
  EXPECT_EQ(read_file(settings()), installed_text);

  ASSERT_EQ(install("uninstall").code, 0);
  // Compared as JSON, because the layout need not come back. The content must: no empty list or
  // empty event of mox's may stay behind.
  EXPECT_EQ(parsed(settings()), OrderedJson::parse(settings_text));
  EXPECT_EQ(parsed(servers()), OrderedJson::parse(servers_text));
}

TEST_F(Install, LeavesAFileThatIsNotJsonAloneAndWritesNothing) {
  // Comments are not part of JSON, and the braces are not closed either, so the parse has to fail.
  write(settings(), "{ \"hooks\": { // a comment\n");
  for (const char* command : {"install", "uninstall"}) {
    auto run = install(command);
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_EQ(run.err, "mox " + std::string(command) + ": " + path_to_text(settings()) +
                           " is not JSON; it was left as it is\n");
    EXPECT_EQ(read_file(settings()), "{ \"hooks\": { // a comment\n");
    // The settings file is at fault, yet the servers file must not appear either: a refusal has to
    // come before the first write, or the project would be left half installed.
    EXPECT_FALSE(path_exists(servers()));
    EXPECT_FALSE(path_exists(backup_path(settings())));
  }
}

TEST_F(Install, PrintShowsTheResultAndWritesNothing) {
  auto shown = install("install", {"--print"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("# " + path_to_text(settings()) + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"command\": \"mox hook post-tool\""), std::string::npos) << shown.out;
  // Even the project directory is not made, so --print must work out its result without preparing
  // a place for the files.
  EXPECT_FALSE(path_exists(project()));
}

TEST_F(Install, UserScopeWritesTheUsersFiles) {
  // The variable that names the user's home differs by platform. Pointing it into the temporary
  // home keeps the test away from the real user's settings.
  testing::EnvGuard user{platform::is_windows() ? "USERPROFILE" : "HOME", path_to_text(home() / "user")};
  auto run = run_mox({"install", "claude-code", "--user"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(commands(parsed(home() / "user" / ".claude" / "settings.json")), kMoxHooks);
  // In the user scope the servers go to .claude.json in the home directory, not to a .mcp.json as
  // in a project.
  EXPECT_TRUE(parsed(home() / "user" / ".claude.json")["mcpServers"].contains("mox"));
}

// The settings file is edited in place of itself: a symlink stays a link to
// the edited target, names planted beside it lead nowhere, and the file keeps
// its permissions.
TEST_F(Install, EditsTheFileItselfAndNothingPlantedBesideIt) {
  if (platform::is_windows()) GTEST_SKIP() << "symlinks and modes are POSIX here";
  const auto real = home() / "dotfiles" / "settings.json";
  write(real, R"({"model": "opus"})");
  // Mode 0640. The group bit differs from a plain 0600 or 0644, so a file recreated with common
  // defaults would be noticed below.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(settings().parent_path());
  fs::create_symlink(real, settings());
  // What a planted .mox.tmp or .mox.bak would lead the writes to.
  const auto victim = home() / "victim";
  write(victim, "untouched");
  // These two links sit at the names of the backup and of a temporary file. A write that followed
  // either would change the victim's text.
  fs::create_symlink(victim, backup_path(settings()));
  fs::create_symlink(victim, settings().parent_path() / "settings.json.mox.tmp");
  write(servers(), R"({"mcpServers": {}})");
  // Mode 0604, different from that of the settings file, so each file has to keep its own mode and
  // not share one.
  fs::permissions(servers(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  auto run = install("install");
  ASSERT_EQ(run.code, 0) << run.err;
  // Renaming a new file over the link would leave a regular file here and the real settings
  // unedited. The link, its target and the target's content are therefore checked apart.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(fs::read_symlink(settings()), real);
  EXPECT_EQ(commands(parsed(real)), kMoxHooks);
  EXPECT_EQ(parsed(real)["model"], "opus");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_file(victim), "untouched");
  // The planted link must have been replaced by a regular file, which then holds the text from
  // before the install.
  EXPECT_FALSE(fs::is_symlink(backup_path(settings())));
  EXPECT_EQ(read_file(backup_path(settings())), R"({"model": "opus"})");
  EXPECT_EQ(fs::status(servers()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  ASSERT_EQ(install("uninstall").code, 0);
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(parsed(real), OrderedJson::parse(R"({"model": "opus"})"));
  EXPECT_EQ(read_file(victim), "untouched");
}

// A value that a parse and a write would change is refused, nothing written.
TEST_F(Install, RefusesAFileWhoseValuesWouldNotComeBackAsWritten) {
  // Each text is valid enough to parse, but writing it back would alter it: the long number does
  // not fit in 64 bits, 1e2 and 1.50 would be spelled differently, and of two equal keys one would
  // be lost.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"limit": 123456789012345678901234567890})", "the number 123456789012345678901234567890 would become"},
      {R"({"limit": 1e2})", "the number 1e2 would become 100.0"},
      {R"({"limit": 1.50})", "the number 1.50 would become 1.5"},
      {R"({"model": "a", "model": "b"})", "the key \"model\" appears twice"},
      {R"({"env": {"A": "1", "A": "2"}})", "the key \"A\" appears twice"},
  };
  for (const auto& c : cases) {
    write(settings(), c.text);
    auto run = install("install");
    EXPECT_EQ(run.code, 1) << c.text;
    EXPECT_NE(run.err.find(path_to_text(settings()) + " cannot be rewritten without changing what it says"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // Unlike the parsed comparison elsewhere, this one must be on the text, as the spelling is the
    // very thing being protected.
    EXPECT_EQ(read_file(settings()), c.text);
    EXPECT_FALSE(path_exists(servers()));
    EXPECT_FALSE(path_exists(backup_path(settings())));
  }
  // The same keys in different objects, and numbers that come back as
  // written, are fine.
  write(settings(), R"({"a": {"x": 1}, "b": {"x": 1.5, "y": -3, "z": 18446744073709551615}})");
  // The key x appears twice, but in separate objects, so a check for duplicates has to work per
  // object. 18446744073709551615 is the largest unsigned 64-bit integer, so it can be kept
  // exactly.
  EXPECT_EQ(install("install").code, 0);
  EXPECT_NE(read_file(settings())->find("18446744073709551615"), std::string::npos);
}

// Codex and Gemini CLI keep hooks and servers in one file each. Install
// adds mox's entries and nothing else, a second run changes nothing, and
// uninstall gives back the user's file: Codex's TOML byte for byte, since
// mox cuts out exactly the block it appended.
TEST_F(Install, CodexAndGeminiKeepTheUsersFileAndUninstallGivesItBack) {
  const struct {
    std::string host;
    fs::path file;
    std::string users;
    std::vector<std::string> installed;  // what the installed file holds
    std::string next_step;
  } cases[] = {
      {"codex", project() / ".codex" / "config.toml",
       "# mine\nmodel = \"o3\"\n[mcp_servers.git]\ncommand = \"git-mcp\"  # spaced as I like\n",
       {"[mcp_servers.git]\ncommand = \"git-mcp\"  # spaced", "[mcp_servers.mox]\ncommand = \"mox\"",
        "[[hooks.PostToolUse.hooks]]\ntype = \"command\"\ncommand = \"mox hook post-tool\"\n"},
       "Next: restart Codex in this project and trust the project, then trust mox's hooks in /hooks.\n"},
      {"gemini", project() / ".gemini" / "settings.json",
       "{\"model\": {\"name\": \"gemini-2.5-pro\"}, \"mcpServers\": {\"git\": {\"command\": \"git-mcp\"}}}",
       {"\"AfterTool\": [", "\"command\": \"mox hook post-tool\"", "\"AfterAgent\": [", "\"git\": {"},
       "Next: restart Gemini CLI in this project, and trust the folder if it asks.\n"},
  };
  for (const auto& c : cases) {
    // The same helper as install(), but with the host taken from the case. It captures the case by
    // reference and is used within this pass of the loop.
    auto run = [&](const std::string& command, std::vector<std::string> more = {}) {
      std::vector<std::string> args{command, c.host, "--project", path_to_text(project())};
      args.insert(args.end(), more.begin(), more.end());
      return run_mox(args);
    };
    // Into an empty project and out again: nothing is left.
    auto created = run("install");
    ASSERT_EQ(created.code, 0) << created.err;
    // One file holds both hooks and servers, so one "created" line is expected where claude-code
    // has two.
    EXPECT_EQ(created.out, "created " + path_to_text(c.file) + "\n" + c.next_step);
    ASSERT_EQ(run("uninstall").code, 0);
    EXPECT_TRUE(fs::is_empty(project())) << c.host;

    write(c.file, c.users);
    auto shown = run("install", {"--print"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("mox hook post-tool"), std::string::npos) << shown.out;
    // The file exists this time, so this shows that --print leaves present content alone, where
    // the earlier test shows that it creates nothing.
    EXPECT_EQ(read_file(c.file), c.users);

    auto in = run("install");
    ASSERT_EQ(in.code, 0) << in.err;
    const auto installed = read_file(c.file).value_or("");
    // The fragments mix the user's entries with mox's, so the check fails both when mox's are
    // absent and when the user's were dropped or, for the TOML, respaced.
    for (const auto& part : c.installed) EXPECT_NE(installed.find(part), std::string::npos) << part << "\n" << installed;
    EXPECT_EQ(read_file(backup_path(c.file)), c.users);
    auto again = run("install");
    EXPECT_EQ(again.out, "unchanged " + path_to_text(c.file) + "\n");
    EXPECT_EQ(read_file(c.file), installed);

    ASSERT_EQ(run("uninstall").code, 0);
    // The JSON of gemini is laid out anew on each write, so just its content can be compared,
    // while codex is held to the exact text.
    if (c.host == "codex") {
      EXPECT_EQ(read_file(c.file), c.users);
    } else {
      EXPECT_EQ(parsed(c.file), OrderedJson::parse(c.users));
    }
    // The next host starts with an empty-project check in the same directory, so this host's file
    // and backup must be gone by then.
    fs::remove_all(project());
  }
}

TEST_F(Install, LeavesACodexConfigThatMoxsTablesWouldClashWithAlone) {
  const auto config = project() / ".codex" / "config.toml";
  // An inline table cannot be extended in TOML, so mox's hook tables cannot be added to the first
  // text. The second defines Stop as a single table where an array of tables is needed. The third
  // has a string that is not closed.
  for (const char* text : {"hooks = { Stop = [] }\n", "[hooks.Stop]\ncommand = \"x\"\n", "model = \"o3\n"}) {
    write(config, text);
    auto run = run_mox({"install", "codex", "--project", path_to_text(project())});
    EXPECT_EQ(run.code, 1) << text;
    // The reason in the middle differs from case to case, so the check covers the file's path at
    // the start and the assurance at the end.
    EXPECT_TRUE(run.err.starts_with("mox install: " + path_to_text(config) + " ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("; it was left as it is\n")) << run.err;
    EXPECT_EQ(read_file(config), text);
    EXPECT_FALSE(path_exists(backup_path(config)));
  }
}

TEST_F(Install, CodexUserScopeFollowsCodexHome) {
  // CODEX_HOME names the configuration directory itself, so config.toml lies directly in it, with
  // no .codex level between.
  testing::EnvGuard codex_home{"CODEX_HOME", path_to_text(home() / "codex-home")};
  auto run = run_mox({"install", "codex", "--user"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(read_file(home() / "codex-home" / "config.toml").value_or("").find("[mcp_servers.mox]"), std::string::npos);
  auto unknown = run_mox({"install", "cursor"});
  EXPECT_EQ(unknown.code, 1);
  // The message lists the known hosts, so a new host must be added to the expected text here.
  EXPECT_EQ(unknown.err, "mox install: unknown host \"cursor\" (claude-code, codex, gemini)\n");
}

}  // namespace
}  // namespace mox
