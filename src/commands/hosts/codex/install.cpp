/*
 * Finds the path of config.toml and wraps the block edits of config.cpp as a planned change. The
 * edit gets the file's text, or nullopt when there is none, and answers with the text wanted, or
 * nullopt for no file, and whether that is a change.
 */
#include "commands/hosts/codex/install.hpp"

#include "commands/hosts/codex/config.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/home_location.hpp"


namespace fs = std::filesystem;

namespace mox {

fs::path codex_project_config(const fs::path& dir) { return dir / ".codex" / "config.toml"; }

std::expected<fs::path, std::string> codex_user_config() {
  if (auto home = platform::get_nonempty_env("CODEX_HOME")) return path_from_text(*home) / "config.toml";
  auto dir = platform::user_home_dir();
  if (!dir) return std::unexpected(std::string("cannot find the user's home directory (HOME, or USERPROFILE on Windows, is not set)"));
  return *dir / ".codex" / "config.toml";
}

std::expected<SettingsChange, std::string> plan_codex(const fs::path& config, bool install) {
  return plan_edit(config, [install](const std::optional<std::string>& before) -> std::expected<EditedText, std::string> {
    if (install) {
      auto after = with_codex_block(before);
      if (!after) return std::unexpected(after.error());
      // A missing file compares unequal to every text, so a first install counts as a change,
      // while repeating it on its own result does not.
      return EditedText{*after, *after != before};
    }
    if (!before) return EditedText{std::nullopt, false};
    auto after = without_codex_block(*before);
    // Just a wholly empty remainder removes the file; a single comment or line feed keeps it.
    if (after.empty()) return EditedText{std::nullopt, true};
    return EditedText{after, after != *before};
  });
}

}  // namespace mox
