// A host's configuration file as install finds it and as it leaves it: the
// plan of one change, and the careful write of every change of a plan.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox {

// One settings file as it is and as it would be.
struct SettingsChange {
  std::filesystem::path path;
  std::optional<std::string> before;  // the file's text; nullopt when there is no file
  std::optional<std::string> after;   // the text to write; nullopt: the file goes
  bool changed;                       // whether `after` means anything else than `before`
};

// What an edit makes of a file's text (nullopt: there is no file): the text to
// write (nullopt: the file goes) and whether it means anything new. The error
// is what follows the file's name in a sentence, with its leading space or
// colon (" is not JSON", ": its \"hooks\" is not an object").
struct EditedText {
  std::optional<std::string> after;
  bool changed;
};
using TextEdit = std::function<std::expected<EditedText, std::string>(const std::optional<std::string>& before)>;

// Reads `path` and plans `edit` of it. An error that names the file when it
// cannot be read or the edit refuses its text; then nothing may be written.
std::expected<SettingsChange, std::string> plan_edit(const std::filesystem::path& path, const TextEdit& edit);

// Writes each changed file: first a copy of its old text beside it
// (NAME.mox.bak), then the new text; each through a file created exclusively
// under a fresh name and renamed into place (platform::replace_file), so a
// reader never sees half a file, no planted name is written through, and the
// file keeps its owner and permissions. A symlinked file stays a link whose
// target gets the new text. A file that goes is removed with no copy (it
// held nothing but mox's entries), and so is the host's folder (.claude,
// .codex, .gemini) it leaves empty. Stops at the first failure.
std::expected<void, std::string> write_changes(const std::vector<SettingsChange>& changes);

// The path of the copy write_changes keeps of `path`.
std::filesystem::path backup_path(const std::filesystem::path& path);

}  // namespace mox
