// `mox install gemini`: Gemini CLI's settings.json, which holds both its
// session hooks and its MCP servers, merged as JSON (json_settings.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/hosts/settings_file.hpp"

namespace mox {

// DIR/.gemini/settings.json.
std::filesystem::path gemini_project_settings(const std::filesystem::path& dir);

// ~/.gemini/settings.json; an error when there is no home directory.
std::expected<std::filesystem::path, std::string> gemini_user_settings();

// What installing (or, with `install` false, uninstalling) changes in
// `settings` (json_edit: a missing file counts as empty, a file left empty
// goes). An error that names the file when it cannot be read or is not JSON
// in the host's form; then nothing may be written.
std::expected<SettingsChange, std::string> plan_gemini(const std::filesystem::path& settings, bool install);

}  // namespace mox
