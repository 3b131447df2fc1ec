// mox: messages between coding agents on one machine.
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/fatal.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/reachable.hpp"
#include "platform/console.hpp"

namespace {

constexpr std::string_view kVersionLine = "mox " MOX_VERSION;

// One line: the command's own complaint, or "unknown command" for a first
// word that names none (which CLI11 would report as a missing command).
void report_usage_error(const CLI::App& app, const std::vector<std::string>& arguments,
                        const CLI::ParseError& error) {
  const auto parsed = app.get_subcommands();
  if (parsed.empty() && !arguments.empty() && !arguments.front().starts_with('-')) {
    mox::cli::report_error("", "unknown command \"" + arguments.front() + "\" (see mox --help)");
    return;
  }
  const std::string command = parsed.empty() ? "" : parsed.front()->get_name();
  const std::string help = command.empty() ? "mox --help" : "mox " + command + " --help";
  mox::cli::report_error(command, std::string(error.what()) + " (see " + help + ")");
}

int run(const std::vector<std::string>& arguments) {
  using namespace mox::cli;
  // CLI11 reports the version by throwing, and the first exception a
  // statically linked program throws has the unwinder sort the frame
  // descriptions of the whole program first (some 5 ms); printing it here
  // keeps `mox --version` at a process start.
  if (arguments.size() == 1 && arguments.front() == "--version") {
    std::cout << kVersionLine << '\n';
    return kExitSuccess;
  }
  CLI::App app("mox: agents on one machine find each other and pass short text messages.", "mox");
  app.set_version_flag("--version", std::string(kVersionLine));
  app.footer(kExitStatusHelp);
  app.require_subcommand(1);
  // A word that begins with a slash ("/tmp/x is ready") is an argument on
  // every system; CLI11 would take it for an option on Windows. Set before
  // the subcommands are added, which inherit it.
  app.allow_windows_style_options(false);

  Action chosen;
  const ReachableCommands reachable(arguments);
  for (const auto& command : kCommands) {
    if (reachable.contains(command.name)) command.add(app, chosen);
  }

  try {
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // as CLI11 takes them
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help, --version
    report_usage_error(app, arguments, e);
    return kExitUsage;
  }
  return chosen();
}

}  // namespace

int main(int argc, char** argv) {
  mox::platform::prepare_standard_streams();
  try {
    return run(mox::platform::command_line_arguments(argc, argv));
  } catch (const mox::FatalError& e) {
    return mox::cli::report_error("", e.what());
  } catch (const std::exception& e) {
    return mox::cli::report_error("", e.what());
  }
}
