// `mox install HOST` and `mox uninstall HOST` for every host: which files of
// the host change, and what the user does next.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/hosts/hook.hpp"
#include "commands/hosts/settings_file.hpp"

namespace mox {

// The host of a command line's word: claude-code, codex or gemini.
std::optional<Host> host_named(std::string_view word);

// "claude-code, codex, gemini", for help and for errors.
std::string host_words();

// Where install writes: the project in `project`, or (with `user`) the user's
// own configuration, which every project of the user's reads.
struct InstallScope {
  std::filesystem::path project;
  bool user = false;
};

// The changes that installing (`install` true) or uninstalling mox for
// `host` in `scope` would make, each file planned; an error that names the
// file when one cannot be read or changed safely, and then nothing may be
// written.
std::expected<std::vector<SettingsChange>, std::string> plan_install(Host host, const InstallScope& scope,
                                                                    bool install);

// What the user does for a change to take effect: one line, or empty when
// nothing changed.
std::string install_next_step(Host host, const InstallScope& scope, bool install,
                              const std::vector<SettingsChange>& changes);

}  // namespace mox
