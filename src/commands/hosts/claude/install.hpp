// `mox install claude-code`: the two settings files of Claude Code that mox
// writes itself into, read, merged and written back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mox {

struct ClaudeCodeFiles {
  std::filesystem::path settings;  // the hooks
  std::filesystem::path servers;   // the MCP servers
};

// DIR/.claude/settings.json and DIR/.mcp.json.
ClaudeCodeFiles project_files(const std::filesystem::path& dir);

// ~/.claude/settings.json and ~/.claude.json, where ~ is the user's home
// directory (platform::user_home_dir); an error when it is not set.
std::expected<ClaudeCodeFiles, std::string> user_files();

// One settings file as it is and as it would be.
struct SettingsChange {
  std::filesystem::path path;
  std::optional<std::string> before;  // the file's text; nullopt when there is no file
  std::optional<std::string> after;   // the text to write; nullopt: the file goes
  bool changed;                       // whether `after` means anything else than `before`
};

// What installing (or, with `install` false, uninstalling) changes in the two
// files. A missing file counts as an empty object, and uninstalling removes a
// file that mox's entries leave empty, so that install and uninstall leave a
// project as they found it. An error that names the file when one cannot be
// read or is not JSON in the host's form; then nothing may be written.
std::expected<std::vector<SettingsChange>, std::string> plan_claude_code(const ClaudeCodeFiles& files,
                                                                        bool install);

// Writes each changed file: first a copy of its old text beside it
// (NAME.mox.bak), then the new text; each through a file created exclusively
// under a fresh name and renamed into place (platform::replace_file), so a
// reader never sees half a file, no planted name is written through, and the
// file keeps its owner and permissions. A symlinked file stays a link whose
// target gets the new text. A file that goes is removed
// with no copy (it held nothing but mox's entries), and so is the folder it
// leaves empty. Stops at the first failure.
std::expected<void, std::string> write_changes(const std::vector<SettingsChange>& changes);

// Whether mox's MCP server is registered for the project in `dir`: in its
// .mcp.json or in the user's ~/.claude.json. A file that cannot be read says no.
bool mox_server_installed(const std::filesystem::path& dir);

// The path of the copy write_changes keeps of `path`.
std::filesystem::path backup_path(const std::filesystem::path& path);

}  // namespace mox
