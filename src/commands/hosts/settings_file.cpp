/*
 * Plans the edit of one settings file in memory, then carries out a list of such plans on disk.
 * plan_edit writes nothing itself, so a caller can collect each refusal before write_changes
 * touches the first file. write_changes goes through the list in order and leaves earlier files
 * changed when a later one fails.
 */
#include "commands/hosts/settings_file.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "base/utf8.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// The folders that install makes for a host's files, and so may remove again
// when they are left empty; never a project or a home.
bool is_host_folder(const fs::path& dir) {
  const auto name = dir.filename();
  return name == ".claude" || name == ".codex" || name == ".gemini";
}

}  // namespace

std::expected<SettingsChange, std::string> plan_edit(const fs::path& path, const TextEdit& edit) {
  const auto shown = path_to_text(path);
  std::optional<std::string> before;
  if (path_exists(path)) {
    // An unreadable file must not pass for a missing one, or the edit would start from nothing and
    // its result replace the user's text.
    before = read_file(path);
    if (!before) return std::unexpected("cannot read " + shown);
  }
  auto edited = edit(before);
  if (!edited) return std::unexpected(shown + edited.error() + "; it was left as it is");
  return SettingsChange{path, std::move(before), std::move(edited->after), edited->changed};
}

fs::path backup_path(const fs::path& path) {
  // Appends without a separator: "settings.json" becomes "settings.json.mox.bak".
  auto name = path.filename();
  name += path_from_text(".mox.bak");
  return path.parent_path() / name;
}

std::expected<void, std::string> write_changes(const std::vector<SettingsChange>& changes) {
  for (const auto& change : changes) {
    if (!change.changed) continue;
    const auto shown = path_to_text(change.path);
    std::error_code ec;
    if (!change.after) {
      if (!remove_file(change.path)) return std::unexpected("cannot remove " + shown);
      if (is_host_folder(change.path.parent_path())) fs::remove(change.path.parent_path(), ec);  // only when empty
      continue;
    }
    // A failure here goes unreported by itself; it surfaces when the write below fails.
    fs::create_directories(change.path.parent_path(), ec);
    // A symlinked settings file stays a link: its target is the file edited.
    auto file = change.path;
    if (fs::is_symlink(fs::symlink_status(change.path, ec))) {
      // canonical needs an existing target, so a dangling link ends here with an error.
      file = fs::canonical(change.path, ec);
      if (ec) return std::unexpected("cannot follow the link " + shown + ": " + ec.message());
    }
    if (change.before) {
      // The copy holds the text read at planning time and, for a symlink, lies beside the link,
      // not its target.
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
