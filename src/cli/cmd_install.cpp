// install / uninstall HOST: wire mox's session hooks and its MCP server into
// an agent host's configuration, or take them out again.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "commands/hosts/install_plan.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

// Serves two commands with one code path: add_one declares either of them with its `install` flag
// preset, and run_install plans the edits, then prints or writes them. The plan is a list of
// SettingsChange values, and printed and report both read it, so the preview and a real run
// describe the result of the same plan_install call. Nothing is written until the host name and
// the plan have both been accepted.
struct InstallArgs {
  bool install = true;
  std::string host;
  std::optional<std::string> project;
  bool user = false;
  bool print = false;
};

std::string command_name(const InstallArgs& args) { return args.install ? "install" : "uninstall"; }

// The --print text: a header line for each file, then its whole planned content. A change without
// `after` is a file that would go, so its block is the header alone, ending in "(removed)".
std::string printed(const std::vector<SettingsChange>& changes) {
  std::string out;
  for (const auto& change : changes) {
    out += "# " + path_to_text(change.path) + (change.changed ? "" : " (unchanged)");
    out += change.after ? "\n" + *change.after : " (removed)\n";
  }
  return out;
}

// The order of the tests matters: `changed` is asked first, since an untouched file may well have
// both texts. After that, no `after` means removed, no `before` means created, and both mean
// updated.
std::string report(const std::vector<SettingsChange>& changes) {
  std::string out;
  for (const auto& change : changes) {
    const auto path = path_to_text(change.path);
    if (!change.changed) {
      out += "unchanged " + path + "\n";
    } else if (!change.after) {
      out += "removed " + path + " (it held only mox's entries)\n";
    } else if (!change.before) {
      out += "created " + path + "\n";
    } else {
      out += "updated " + path + " (the old file is kept as " + path_to_text(backup_path(change.path)) + ")\n";
    }
  }
  return out;
}

int run_install(const InstallArgs& args) {
  const auto name = command_name(args);
  const auto host = host_named(args.host);
  if (!host) return report_error(name, "unknown host \"" + args.host + "\" (" + host_words() + ")");
  // Without --project the scope's path is ".", the current directory. The parser refuses --project
  // together with --user, so a user scope always carries that default.
  const InstallScope scope{path_from_text(args.project.value_or(".")), args.user};
  auto changes = plan_install(*host, scope, args.install);
  if (!changes) return report_error(name, changes.error());
  // The preview returns ahead of write_changes, the step that touches the files; an unknown host
  // or a failed plan is still an error under --print.
  if (args.print) return print_human(name, printed(*changes), true);
  if (auto written = write_changes(*changes); !written) return report_error(name, written.error());
  return print_human(name, report(*changes) + install_next_step(*host, scope, args.install, *changes), true);
}

void add_one(CLI::App& app, Action& chosen, bool install) {
  // Shared, because the parser fills these fields after add_one has returned and the chosen action
  // reads them later still.
  auto args = std::make_shared<InstallArgs>();
  args->install = install;
  auto* command = app.add_subcommand(
      install ? "install" : "uninstall",
      install ? "Wire mox into an agent host: its session hooks (mox hook ...) and its MCP server (mox mcp), "
                "merged into what the host's files hold (claude-code: .claude/settings.json and .mcp.json; "
                "codex: .codex/config.toml; gemini: .gemini/settings.json); a copy of each changed file is "
                "kept beside it as NAME.mox.bak."
              : "Take out of an agent host's settings exactly the hooks and the MCP server that install "
                "added; a copy of each changed file is kept beside it as NAME.mox.bak.");
  command->add_option("HOST", args->host, "The agent host: " + host_words())->required();
  auto* project = command->add_option("--project", args->project,
                                      "The project whose settings to change (default: the current directory)");
  command->add_flag("--user", args->user,
                    "Change the user's settings (claude-code: ~/.claude/settings.json and ~/.claude.json; codex: "
                    "config.toml in CODEX_HOME or ~/.codex; gemini: ~/.gemini/settings.json)")
      ->excludes(project);
  command->add_flag("--print", args->print, "Show the files as they would be, and write nothing");
  choose(command, chosen, args, run_install);
}

}  // namespace

void add_install(CLI::App& app, Action& chosen) { add_one(app, chosen, true); }
void add_uninstall(CLI::App& app, Action& chosen) { add_one(app, chosen, false); }

}  // namespace mox::cli
