#include "commands/hosts/claude/install.hpp"

#include <system_error>

#include "commands/hosts/claude/settings.hpp"
#include "platform/files.hpp"
#include "platform/home_location.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using Merge = std::expected<SettingsJson, std::string> (*)(SettingsJson);

std::filesystem::path with_suffix(const fs::path& path, std::string_view suffix) {
  auto name = path.filename();
  name += path_from_text(suffix);
  return path.parent_path() / name;
}

std::expected<SettingsChange, std::string> plan_file(const fs::path& path, Merge merge, bool install) {
  const auto shown = path_to_text(path);
  std::optional<std::string> before;
  SettingsJson document = SettingsJson::object();
  if (path_exists(path)) {
    before = read_file(path);
    if (!before) return std::unexpected("cannot read " + shown);
    auto parsed = parse_settings(*before);
    if (!parsed) return std::unexpected(shown + " " + parsed.error() + "; it was left as it is");
    document = std::move(*parsed);
  }
  auto merged = merge(document);
  if (!merged) return std::unexpected(shown + ": " + merged.error() + "; it was left as it is");
  if (!install && merged->empty()) return SettingsChange{path, before, std::nullopt, before.has_value()};
  return SettingsChange{path, before, merged->dump(2) + "\n", *merged != document};
}

}  // namespace

ClaudeCodeFiles project_files(const fs::path& dir) {
  return {dir / ".claude" / "settings.json", dir / ".mcp.json"};
}

std::expected<ClaudeCodeFiles, std::string> user_files() {
  auto dir = platform::user_home_dir();
  if (!dir) return std::unexpected(std::string("cannot find the user's home directory (HOME, or USERPROFILE on Windows, is not set)"));
  return ClaudeCodeFiles{*dir / ".claude" / "settings.json", *dir / ".claude.json"};
}

std::expected<std::vector<SettingsChange>, std::string> plan_claude_code(const ClaudeCodeFiles& files, bool install) {
  auto settings = plan_file(files.settings, install ? with_mox_hooks : without_mox_hooks, install);
  if (!settings) return std::unexpected(settings.error());
  auto servers = plan_file(files.servers, install ? with_mox_server : without_mox_server, install);
  if (!servers) return std::unexpected(servers.error());
  return std::vector<SettingsChange>{std::move(*settings), std::move(*servers)};
}

bool mox_server_installed(const fs::path& dir) {
  auto has_server = [](const fs::path& file) {
    auto text = read_file(file);
    if (!text) return false;
    auto config = SettingsJson::parse(*text, nullptr, false);
    return config.is_object() && config.contains("mcpServers") && config["mcpServers"].is_object() &&
           config["mcpServers"].contains("mox");
  };
  if (has_server(project_files(dir).servers)) return true;
  auto user = user_files();
  return user && has_server(user->servers);
}

fs::path backup_path(const fs::path& path) { return with_suffix(path, ".mox.bak"); }

std::expected<void, std::string> write_changes(const std::vector<SettingsChange>& changes) {
  for (const auto& change : changes) {
    if (!change.changed) continue;
    const auto shown = path_to_text(change.path);
    std::error_code ec;
    if (!change.after) {
      if (!remove_file(change.path)) return std::unexpected("cannot remove " + shown);
      // The host's folder that install made for the file, never the project.
      if (change.path.parent_path().filename() == ".claude") fs::remove(change.path.parent_path(), ec);  // only when empty
      continue;
    }
    fs::create_directories(change.path.parent_path(), ec);
    // A symlinked settings file stays a link: its target is the file edited.
    auto file = change.path;
    if (fs::is_symlink(fs::symlink_status(change.path, ec))) {
      file = fs::canonical(change.path, ec);
      if (ec) return std::unexpected("cannot follow the link " + shown + ": " + ec.message());
    }
    if (change.before) {
      if (auto kept = platform::replace_file(backup_path(change.path), *change.before, file); !kept) {
        return std::unexpected("cannot keep a copy of " + shown + " in " + path_to_text(backup_path(change.path)) +
                               ": " + kept.error());
      }
    }
    if (auto written = platform::replace_file(file, *change.after, file); !written) {
      return std::unexpected("cannot write " + shown + ": " + written.error());
    }
  }
  return {};
}

}  // namespace mox
