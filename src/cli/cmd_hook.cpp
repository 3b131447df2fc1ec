// hook: the agent host's session hooks. Always exits 0: the host would take
// another status as a reason to block the prompt or the stop, and a hook
// must never break the host.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "commands/hosts/hook.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

struct HookArgs {
  std::string event;
  HookOptions options;
  std::vector<std::string> extras;  // what the parser did not know, reported here rather than as a usage error
};

std::expected<void, std::string> handle(const HookArgs& args, std::string_view text) {
  if (args.event.empty()) return std::unexpected("no hook event given (" + hook_words() + ")");
  const auto event = hook_event(args.event);
  if (!event) return std::unexpected("unknown hook event \"" + args.event + "\" (" + hook_words() + ")");
  if (!args.extras.empty()) return std::unexpected("unknown argument \"" + args.extras.front() + "\"");
  auto input = parse_hook_input(text);
  if (!input) return std::unexpected(input.error());
  return run_hook(Home::resolve(), *event, *input, args.options, std::cout);
}

int run_hook_command(const HookArgs& args) {
  std::expected<void, std::string> done;
  try {
    const std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    done = handle(args, text);
  } catch (const std::exception& e) {
    done = std::unexpected(std::string(e.what()));
  }
  if (!done) report_error(hook_event(args.event) ? "hook " + args.event : "hook", done.error());
  return kExitSuccess;
}

}  // namespace

void add_hook(CLI::App& app, Action& chosen) {
  auto args = std::make_shared<HookArgs>();
  auto* command = app.add_subcommand(
      "hook",
      "Run as one of Claude Code's session hooks: read the hook input (JSON) on standard input and "
      "answer in the host's hook output form. EVENT is session-start (join this session's perch), "
      "prompt and post-tool (put pending messages before the model), stop, or session-end (leave "
      "the perch). Always exits 0; a failure is one line on standard error.");
  // Not required of the parser: a usage error would exit with status 2.
  command->add_option("EVENT", args->event, hook_words());
  command->add_flag("--hold-for-mail", args->options.hold_for_mail,
                    "stop: while messages are pending, keep the agent's turn going to read them");
  command->allow_extras();
  command->footer("Exit status: always 0, so that a failing hook never blocks the host.");
  command->callback([&chosen, args, command] {
    args->extras = command->remaining();
    chosen = [args] { return run_hook_command(*args); };
  });
}

}  // namespace mox::cli
