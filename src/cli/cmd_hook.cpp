// hook: the agent host's session hooks. Exits 0 whatever fails: the host
// would take another status as a reason to block the prompt or the stop, and
// a hook must never break the host. The one exception is the waiter's 2,
// which asks the host for a new turn.
#include <iostream>
#include <memory>
#include <string>

#include "base/bounded_read.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "commands/hosts/hook.hpp"
#include "commands/hosts/hook_input.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

struct HookArgs {
  std::string event;
  HookOptions options;
  std::vector<std::string> extras;  // what the parser did not know, reported here rather than as a usage error
};

// The waiter's status that asks the host for a new turn.
constexpr int kExitWake = 2;

std::expected<HookEnd, std::string> handle(const HookArgs& args, std::string_view text) {
  if (args.event.empty()) return std::unexpected("no hook event given (" + hook_words() + ")");
  const auto event = hook_event(args.event);
  if (!event) return std::unexpected("unknown hook event \"" + args.event + "\" (" + hook_words() + ")");
  if (!args.extras.empty()) return std::unexpected("unknown argument \"" + args.extras.front() + "\"");
  auto input = parse_hook_input(text);
  if (!input) return std::unexpected(input.error());
  return run_hook(Home::resolve(), *event, *input, args.options, HookStreams{std::cout, std::cerr});
}

int run_hook_command(const HookArgs& args) {
  std::expected<HookEnd, std::string> done;
  try {
    // One byte past the bound is enough for parse_hook_input to refuse it.
    const auto text = read_at_most(std::cin, kMaxHookInputBytes);
    done = handle(args, text);
  } catch (const std::exception& e) {
    done = std::unexpected(std::string(e.what()));
  }
  if (!done) report_error(hook_event(args.event) ? "hook " + args.event : "hook", done.error());
  return done == HookEnd::Wake ? kExitWake : kExitSuccess;
}

}  // namespace

void add_hook(CLI::App& app, Action& chosen) {
  auto args = std::make_shared<HookArgs>();
  auto* command = app.add_subcommand(
      "hook",
      "Run as one of an agent host's session hooks (Claude Code, Codex, Gemini CLI): read the hook input "
      "(JSON) on standard input and answer in the output form of the host that asked, known from the "
      "input's hook_event_name. EVENT is session-start (join this session's perch), "
      "prompt and post-tool (put pending messages before the model), stop, session-end (leave "
      "the perch), or wait (run in the background by the host: wait for mail, write it on standard "
      "error and exit 2, which wakes the idle agent). Exits 0 otherwise; a failure is one line on "
      "standard error.");
  // Not required of the parser: a usage error would exit with status 2.
  command->add_option("EVENT", args->event, hook_words());
  command->add_flag("--hold-for-mail", args->options.hold_for_mail,
                    "stop: while messages are pending, keep the agent's turn going to read them");
  command->add_option_function<std::uint32_t>(
      "--limit", [args](std::uint32_t seconds) { args->options.wait_limit = std::chrono::seconds(seconds); },
      "wait: the longest wait for mail, in seconds (default: a day)");
  command->allow_extras();
  command->footer("Exit status: 0, so that a failing hook never blocks the host; 2 when wait shows mail.");
  command->callback([&chosen, args, command] {
    args->extras = command->remaining();
    chosen = [args] { return run_hook_command(*args); };
  });
}

}  // namespace mox::cli
