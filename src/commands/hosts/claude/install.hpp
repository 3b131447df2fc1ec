// `mox install claude-code`: the two settings files of Claude Code that mox
// writes itself into, read, merged and written back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/hosts/settings_file.hpp"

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

// What installing (or, with `install` false, uninstalling) changes in the two
// files (json_edit: a missing file counts as empty, a file left empty goes).
// An error that names the file when one cannot be read or is not JSON in the
// host's form; then nothing may be written.
std::expected<std::vector<SettingsChange>, std::string> plan_claude_code(const ClaudeCodeFiles& files,
                                                                        bool install);

}  // namespace mox
