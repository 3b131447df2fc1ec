/*
 * Checks the reading of a TOML text into an ordered list of key paths, and the adding and removing
 * of a marked block in a user's configuration text. The work is done on strings, without files.
 * The second half uses the first: paths() turns an installed text into its outline, which shows
 * that the block's tables are really TOML tables and not just matching characters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/hosts/codex/config.hpp"
#include "commands/hosts/codex/toml_outline.hpp"

namespace mox {
namespace {

using Path = std::vector<std::string>;
using namespace std::string_literals;

// Keeps the paths in the order of the text. The text has to be valid TOML, since value() has no
// outline to give for a refused one.
std::vector<Path> paths(std::string_view text) {
  std::vector<Path> out;
  // The outline has a name because a range-for over value() of a temporary would, before C++23,
  // read it after its destruction.
  const auto outline = toml_outline(text);
  for (const auto& entry : outline.value()) out.push_back(entry.path);
  return out;
}

TEST(TomlOutline, FindsTablesAndKeysAndSkipsWhatValuesHold) {
  // Table headers inside both kinds of multi-line string must not count. The escaped quote
  // followed by two plain ones does not close the first string. The text also has a comment and a
  // trailing comma in an array, spaces around the dot of a header, a quoted key with a dot in it,
  // and a CRLF line end.
  const std::string text =
      "model = \"o3\"  # a comment\n"
      "notes = \"\"\"\n[mcp_servers.fake]\nline \\\"\"\" too\n\"\"\"\n"
      "raw = '''\n[[hooks.Stop]]'''\n"
      "list = [\n  \"a\", # inside\n  { x = 1 },\n]\n"
      "[mcp_servers . \"my.server\"]\n"
      "command = 'srv'\r\n"
      "env.PATH = \"/bin\"\n"
      "[[hooks.Stop]]\n"
      "[[hooks.Stop.hooks]]\n"
      "type = \"command\"\n";
  // Keys carry the path of the table they stand in: env.PATH below the my.server header gives four
  // parts, and the quoted my.server stays one part.
  EXPECT_EQ(paths(text), (std::vector<Path>{{"model"},
                                            {"notes"},
                                            {"raw"},
                                            {"list"},
                                            {"mcp_servers"s, "my.server"},
                                            {"mcp_servers"s, "my.server", "command"},
                                            {"mcp_servers"s, "my.server", "env", "PATH"},
                                            {"hooks"s, "Stop"},
                                            {"hooks"s, "Stop", "hooks"},
                                            {"hooks"s, "Stop", "hooks", "type"}}));
}

TEST(TomlOutline, RefusesWhatCannotBeToml) {
  // Each text breaks the syntax in its own way: an unclosed header, a key without a value, a value
  // without a key, strings and an array that run to the end, a stray bracket, and a double header
  // closed by a single bracket.
  for (const char* text : {"[table\n", "key\n", "= 1\n", "a = \"open\n", "a = \"\"\"never closed\n", "a = [1, 2\n",
                           "a = ]\n", "[[t]\n"}) {
    auto outline = toml_outline(text);
    ASSERT_FALSE(outline.has_value()) << text;
    EXPECT_TRUE(outline.error().starts_with("is not TOML (line ")) << outline.error();
  }
}

const std::string kUsers =
    "# my settings\nmodel = \"o3\"\n\n[mcp_servers.git]\ncommand = \"git-mcp\"   # spaced as I like\n"
    "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"notify\"\n";

// Install appends mox's block and nothing else; uninstall gives back the
// user's bytes exactly, whatever they were.
TEST(CodexConfig, AppendsOneBlockAndUninstallGivesBackTheBytes) {
  // The texts are an empty one, a usual one, one that ends in blank lines and one that is a lone
  // line feed; the last two would show an uninstall that trims too much.
  for (const std::string& users : {std::string(), kUsers, std::string("model = \"o3\"\n\n\n"), std::string("\n")}) {
    auto installed = with_codex_block(users);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(installed->starts_with(users)) << *installed;
    EXPECT_TRUE(installed->ends_with(kCodexBlockEnd));
    // One line feed parts the user's text from the block, so a text of "\n" is followed by a
    // second "\n". An empty text gets none, and the substring of length 0 is compared with "".
    EXPECT_EQ(installed->substr(users.size(), users.empty() ? 0 : 1), users.empty() ? "" : "\n");
    // Installing twice must change nothing, or each run would add another block.
    EXPECT_EQ(with_codex_block(*installed), *installed);
    EXPECT_EQ(without_codex_block(*installed), users);
    EXPECT_TRUE(has_codex_mox_server(*installed));

    // The block's tables are where Codex looks for them.
    const auto outline = paths(*installed);
    for (const Path& path : std::vector<Path>{{"mcp_servers"s, "mox", "args"},
                                              {"hooks"s, "SessionStart", "hooks", "command"},
                                              {"hooks"s, "UserPromptSubmit", "hooks", "command"},
                                              {"hooks"s, "PostToolUse", "hooks", "command"},
                                              {"hooks"s, "Stop", "hooks", "command"},
                                              {"hooks"s, "SessionEnd", "hooks", "command"}}) {
      EXPECT_NE(std::find(outline.begin(), outline.end(), path), outline.end()) << path[1];
    }
  }
  // Having no text at all (nullopt) is accepted too and gives a block with the Stop hook's
  // command.
  EXPECT_NE(with_codex_block(std::nullopt).value().find("command = \"mox hook stop --hold-for-mail\"\n"),
            std::string::npos);
  // A file that lacked its last line feed gets one, which uninstall keeps.
  EXPECT_EQ(without_codex_block(with_codex_block("model = \"o3\"").value()), "model = \"o3\"\n");
}

TEST(CodexConfig, KeepsTheUsersOwnMoxServerAndRenewsAnOldBlock) {
  const std::string own = "[mcp_servers.mox]\ncommand = \"/opt/mox\"\nargs = [\"mcp\", \"--id\", \"alice\"]\n";
  auto installed = with_codex_block(own);
  ASSERT_TRUE(installed.has_value());
  // The search starts at 1 to pass over the user's own header at offset 0. A second header of that
  // name would define the table twice, which TOML forbids.
  EXPECT_EQ(installed->find("[mcp_servers.mox]", 1), std::string::npos) << *installed;
  EXPECT_EQ(without_codex_block(*installed), own);
  // A dotted key defines the same server without a header, so the block has to leave its own table
  // out here as well.
  EXPECT_TRUE(with_codex_block("mcp_servers.mox.command = \"mine\"\n").value().find("[mcp_servers.mox]") ==
              std::string::npos);

  // A block of an older mox, or one edited by hand, is replaced as a whole.
  const std::string old = kUsers + "\n" + std::string(kCodexBlockBegin) + "[mcp_servers.mox]\ncommand = \"mox\"\n" +
                          std::string(kCodexBlockEnd);
  auto renewed = with_codex_block(old);
  ASSERT_TRUE(renewed.has_value());
  // The renewed text equals a fresh install into the user's part, so nothing of the old block is
  // left and its place has not moved.
  EXPECT_EQ(*renewed, with_codex_block(kUsers).value());
  EXPECT_EQ(without_codex_block(old), kUsers);
  EXPECT_FALSE(has_codex_mox_server(kUsers));
}

TEST(CodexConfig, RefusesWhatItsTablesWouldClashWith) {
  // Inline tables and a written-out array cannot be extended by later headers, and a plain table
  // stands where the block needs an array of tables. The last text is not TOML at all.
  for (const char* text : {"hooks = {}\n", "mcp_servers = { git = { command = \"g\" } }\n",
                           "[hooks]\nStop = [{ hooks = [] }]\n", "[hooks.PostToolUse]\nmatcher = \"x\"\n",
                           "[[hooks.Stop]]\n[hooks.Stop.hooks]\ntype = \"command\"\n", "[table\n"}) {
    auto installed = with_codex_block(std::string(text));
    ASSERT_FALSE(installed.has_value()) << text;
    // The outline's own error has no leading space, yet the message for the text that is no TOML
    // begins with one like the others.
    EXPECT_TRUE(installed.error().starts_with(" ")) << installed.error();
  }
  // Other hooks of the user's, in their tables, are no clash.
  EXPECT_TRUE(with_codex_block("[hooks]\n[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n").has_value());
}

}  // namespace
}  // namespace mox
