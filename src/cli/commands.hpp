// The sub-commands of mox. Each add_* function declares one on the parser;
// parsing a command line stores the chosen command's work in `chosen`, which
// main runs once parsing has succeeded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>


namespace mox::cli {

// Returns the exit status.
using Action = std::function<int()>;

// Each declares one command on the parser.
using AddCommand = void (*)(CLI::App& app, Action& chosen);
void add_send(CLI::App& app, Action& chosen);
void add_recv(CLI::App& app, Action& chosen);
void add_listen(CLI::App& app, Action& chosen);
void add_sent(CLI::App& app, Action& chosen);
void add_thread(CLI::App& app, Action& chosen);
void add_whoami(CLI::App& app, Action& chosen);
void add_join(CLI::App& app, Action& chosen);
void add_leave(CLI::App& app, Action& chosen);
void add_list(CLI::App& app, Action& chosen);
void add_stop(CLI::App& app, Action& chosen);
void add_doctor(CLI::App& app, Action& chosen);
void add_mcp(CLI::App& app, Action& chosen);
void add_hook(CLI::App& app, Action& chosen);
void add_install(CLI::App& app, Action& chosen);
void add_uninstall(CLI::App& app, Action& chosen);
void add_relay(CLI::App& app, Action& chosen);

struct Command {
  std::string_view name;
  AddCommand add;
};

// Every command, in the order --help lists them.
inline constexpr Command kCommands[] = {
    {"join", add_join},     {"leave", add_leave}, {"send", add_send},       {"recv", add_recv},
    {"listen", add_listen}, {"sent", add_sent},   {"thread", add_thread},   {"whoami", add_whoami},
    {"list", add_list},     {"stop", add_stop},
    {"doctor", add_doctor}, {"mcp", add_mcp},     {"hook", add_hook},       {"install", add_install},
    {"uninstall", add_uninstall}, {"relay", add_relay},
};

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
