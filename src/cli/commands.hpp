// The sub-commands of mox. Each add_* function declares on the parser those of
// its commands that the command line can reach; parsing a command line stores
// the chosen command's work in `chosen`, which main runs once parsing has
// succeeded.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/reachable.hpp"

namespace mox::cli {

// Returns the exit status.
using Action = std::function<int()>;

// send, recv, listen, whoami.
void add_message_commands(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// join, leave.
void add_membership_commands(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// list, stop, doctor.
void add_perch_commands(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// relay: the relay between machines.
void add_relay_command(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// mcp: the tools served over the Model Context Protocol.
void add_mcp_command(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// hook: the agent host's session hooks.
void add_hook_command(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// install, uninstall: wire mox into an agent host's settings.
void add_install_commands(CLI::App& app, Action& chosen, const ReachableCommands& reachable);

// The exit statuses, as every --help shows them.
inline const std::string kExitStatusHelp =
    "Exit status: 0 on success; 1 when the command fails or its result is a failure "
    "(an error, no such perch, an empty message, a doctor report with a failed check); "
    "2 for a usage error.";

// Makes `command` store `run` with `args` in `chosen` when it is parsed.
template <typename Args>
void choose(CLI::App* command, Action& chosen, std::shared_ptr<Args> args, int (*run)(const Args&)) {
  command->footer(kExitStatusHelp);
  command->callback([&chosen, args, run] { chosen = [args, run] { return run(*args); }; });
}

}  // namespace mox::cli
