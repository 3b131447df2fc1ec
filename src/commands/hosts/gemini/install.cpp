/*
 * Finds the one settings.json of a project or of the user and plans its edit. Hooks and server
 * live in the same document, so both merges run one after the other inside a single edit, and an
 * error in either leaves no plan.
 */
#include "commands/hosts/gemini/install.hpp"

#include "commands/hosts/json_settings.hpp"
#include "platform/home_location.hpp"

namespace fs = std::filesystem;

namespace mox {

fs::path gemini_project_settings(const fs::path& dir) { return dir / ".gemini" / "settings.json"; }

std::expected<fs::path, std::string> gemini_user_settings() {
  auto dir = platform::user_home_dir();
  if (!dir) return std::unexpected(std::string("cannot find the user's home directory (HOME, or USERPROFILE on Windows, is not set)"));
  return *dir / ".gemini" / "settings.json";
}

std::expected<SettingsChange, std::string> plan_gemini(const fs::path& settings, bool install) {
  auto merge = [install](SettingsJson document) -> std::expected<SettingsJson, std::string> {
    auto hooks = install ? with_mox_hooks(std::move(document), Host::Gemini)
                         : without_mox_hooks(std::move(document), Host::Gemini);
    // Stops before the server step, which works on the document that the hooks step returns.
    if (!hooks) return hooks;
    return install ? with_mox_server(std::move(*hooks)) : without_mox_server(std::move(*hooks));
  };
  return plan_edit(settings, json_edit(merge, install));
}

}  // namespace mox
