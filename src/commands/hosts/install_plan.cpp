/*
 * Sends an install or uninstall to the planner of the chosen host and words the step that follows.
 * The scope picks the user's files or the project's, the host's planner works out the changes, and
 * its result comes back as a list whatever the host. The same list then goes to install_next_step,
 * which stays silent unless some change in it is marked changed.
 */
#include "commands/hosts/install_plan.hpp"

#include <algorithm>

#include "commands/hosts/claude/install.hpp"
#include "commands/hosts/codex/install.hpp"
#include "commands/hosts/gemini/install.hpp"

namespace mox {
namespace {

struct HostName {
  Host host;
  std::string_view word;
  std::string_view name;  // as the user knows it
};

// Both the lookup of a word and the list in host_words run over this table, so a new host needs a
// row here and a case in each of the two switches below.
constexpr HostName kHosts[] = {
    {Host::ClaudeCode, "claude-code", "Claude Code"},
    {Host::Codex, "codex", "Codex"},
    {Host::Gemini, "gemini", "Gemini CLI"},
};

std::string_view name_of(Host host) {
  for (const auto& h : kHosts) {
    if (h.host == host) return h.name;
  }
  return "";
}

using Changes = std::expected<std::vector<SettingsChange>, std::string>;

// Claude Code's planner already returns a list, while those of Codex and Gemini return a single
// change; this wraps the single one so that the three fit one return type, and passes an error on
// as it is.
Changes one(std::expected<SettingsChange, std::string> change) {
  if (!change) return std::unexpected(change.error());
  return std::vector<SettingsChange>{std::move(*change)};
}

}  // namespace

// The match is exact, so "Codex" with a capital gives nullopt.
std::optional<Host> host_named(std::string_view word) {
  for (const auto& h : kHosts) {
    if (h.word == word) return h.host;
  }
  return std::nullopt;
}

std::string host_words() {
  std::string words;
  for (const auto& h : kHosts) words += (words.empty() ? "" : ", ") + std::string(h.word);
  return words;
}

Changes plan_install(Host host, const InstallScope& scope, bool install) {
  switch (host) {
    case Host::ClaudeCode: {
      // project_files returns plain paths, which take on the expected type of user_files here, so
      // the error below can come only from the user's lookup.
      auto files = scope.user ? user_files() : project_files(scope.project);
      if (!files) return std::unexpected(files.error());
      return plan_claude_code(*files, install);
    }
    case Host::Codex: {
      auto config = scope.user ? codex_user_config() : codex_project_config(scope.project);
      if (!config) return std::unexpected(config.error());
      return one(plan_codex(*config, install));
    }
    case Host::Gemini: {
      auto settings = scope.user ? gemini_user_settings() : gemini_project_settings(scope.project);
      if (!settings) return std::unexpected(settings.error());
      return one(plan_gemini(*settings, install));
    }
  }
  // Reached only by a value outside the enumerators; the empty plan then makes install_next_step
  // return an empty text.
  return std::vector<SettingsChange>{};
}

std::string install_next_step(Host host, const InstallScope& scope, bool install,
                              const std::vector<SettingsChange>& changes) {
  const bool changed = std::any_of(changes.begin(), changes.end(), [](const auto& c) { return c.changed; });
  if (!changed) return "";
  const std::string name(name_of(host));
  if (!install) return "Restart " + name + " for the change to take effect.\n";
  switch (host) {
    case Host::ClaudeCode:
      if (scope.user) return "Next: restart Claude Code; every session then joins mox.\n";
      return "Next: restart Claude Code in this project, and approve the \"mox\" MCP server when it asks.\n";
    case Host::Codex:
      // Codex reads a project's .codex folder only in a project it trusts,
      // and runs a hook only once the user has trusted it.
      return std::string("Next: restart Codex") + (scope.user ? "" : " in this project and trust the project") +
             ", then trust mox's hooks in /hooks.\n";
    case Host::Gemini:
      return std::string("Next: restart Gemini CLI") + (scope.user ? "" : " in this project, and trust the folder if it asks") +
             ".\n";
  }
  return "";
}

}  // namespace mox
