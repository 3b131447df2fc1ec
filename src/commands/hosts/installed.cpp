/*
 * Looks for a registered mox server in the project's files first and in the user's files after
 * that, stopping at the first hit. The small readers each answer for one file and one format, and
 * turn a missing file or unparsable JSON into false, so the search simply goes on.
 */
#include "commands/hosts/installed.hpp"

#include "commands/hosts/claude/install.hpp"
#include "commands/hosts/codex/config.hpp"
#include "commands/hosts/codex/install.hpp"
#include "commands/hosts/gemini/install.hpp"
#include "commands/hosts/json_settings.hpp"
#include "stores/file_io.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

bool json_has_server(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return false;
  auto config = SettingsJson::parse(*text, nullptr, false);
  // The order matters: a discarded parse fails is_object, and contains comes before the index
  // because indexing a missing key would insert it.
  return config.is_object() && config.contains("mcpServers") && config["mcpServers"].is_object() &&
         config["mcpServers"].contains("mox");
}

// Claude Code's plugin of mox, enabled in the user's settings, brings the
// server too.
bool plugin_enabled(const fs::path& settings) {
  auto text = read_file(settings);
  if (!text) return false;
  auto config = SettingsJson::parse(*text, nullptr, false);
  if (!config.is_object() || !config.contains("enabledPlugins") || !config["enabledPlugins"].is_object()) return false;
  for (const auto& [id, enabled] : config["enabledPlugins"].items()) {
    // The value must be the boolean true; false or the text "true" does not count.
    if (id.starts_with("mox@") && enabled == true) return true;
  }
  return false;
}

bool toml_has_server(const fs::path& file) {
  auto text = read_file(file);
  return text && has_codex_mox_server(*text);
}

}  // namespace

bool mox_server_installed(const fs::path& dir) {
  if (json_has_server(project_files(dir).servers) || json_has_server(gemini_project_settings(dir)) ||
      toml_has_server(codex_project_config(dir))) {
    return true;
  }
  auto claude = user_files();
  auto gemini = gemini_user_settings();
  auto codex = codex_user_config();
  // A user lookup that failed counts as no, and each test guards the dereference that follows it.
  return (claude && (json_has_server(claude->servers) || plugin_enabled(claude->settings))) || (gemini && json_has_server(*gemini)) ||
         (codex && toml_has_server(*codex));
}

}  // namespace mox
