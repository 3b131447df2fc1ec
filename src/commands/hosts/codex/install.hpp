// `mox install codex`: Codex's config.toml, with mox's block appended to it
// or cut out of it (codex/config.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/hosts/settings_file.hpp"

namespace mox {

// DIR/.codex/config.toml, which Codex reads in a project it trusts.
std::filesystem::path codex_project_config(const std::filesystem::path& dir);

// The user's config.toml: in CODEX_HOME when that is set (as Codex itself
// does), else in ~/.codex; an error when there is no home directory.
std::expected<std::filesystem::path, std::string> codex_user_config();

// What installing (or, with `install` false, uninstalling) changes in
// `config`. Uninstalling removes a file that held nothing but mox's block.
// An error that names the file when it cannot be read or mox's block cannot
// join it; then nothing may be written.
std::expected<SettingsChange, std::string> plan_codex(const std::filesystem::path& config, bool install);

}  // namespace mox
