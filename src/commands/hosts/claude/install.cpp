/*
 * Locates Claude Code's two JSON files, for one project or for the user, and plans an edit of
 * each. The plan lists the hooks file first and the servers file second, and exists only when both
 * edits could be worked out.
 */
#include "commands/hosts/claude/install.hpp"

#include "commands/hosts/json_settings.hpp"
#include "platform/home_location.hpp"
#include "stores/file_io.hpp"

namespace fs = std::filesystem;

namespace mox {

ClaudeCodeFiles project_files(const fs::path& dir) {
  return {dir / ".claude" / "settings.json", dir / ".mcp.json"};
}

std::expected<ClaudeCodeFiles, std::string> user_files() {
  auto dir = platform::user_home_dir();
  if (!dir) return std::unexpected(std::string("cannot find the user's home directory (HOME, or USERPROFILE on Windows, is not set)"));
  return ClaudeCodeFiles{*dir / ".claude" / "settings.json", *dir / ".claude.json"};
}

std::expected<std::vector<SettingsChange>, std::string> plan_claude_code(const ClaudeCodeFiles& files, bool install) {
  auto hooks = [install](SettingsJson settings) {
    return install ? with_mox_hooks(std::move(settings), Host::ClaudeCode)
                   : without_mox_hooks(std::move(settings), Host::ClaudeCode);
  };
  auto settings = plan_edit(files.settings, json_edit(hooks, install));
  if (!settings) return std::unexpected(settings.error());
  // An error here drops the finished settings plan too, so a caller never gets one that registers
  // the hooks but leaves out the server, or the reverse.
  auto servers = plan_edit(files.servers, json_edit(install ? with_mox_server : without_mox_server, install));
  if (!servers) return std::unexpected(servers.error());
  return std::vector<SettingsChange>{std::move(*settings), std::move(*servers)};
}

}  // namespace mox
