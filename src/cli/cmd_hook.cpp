// hook: the agent host's session hooks. The host runs `mox hook EVENT` at the
// points of a session, hands it the hook input on standard input and puts
// what it prints before the model. A hook must never break the host: every
// failure is one line on standard error and exit status 0 (the host would
// take another status as a reason to block the prompt or the stop), and a
// message is marked delivered only once its text was written and flushed.
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/hook_output.hpp"
#include "cli/output.hpp"
#include "commands/hosts/hook_input.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/perches/join.hpp"
#include "commands/perches/list.hpp"
#include "commands/hosts/session_perch.hpp"
#include "platform/env.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/spool.hpp"

namespace mox::cli {
namespace {

using Done = std::expected<void, std::string>;

struct HookArgs {
  std::string event;
  bool hold_for_mail = false;
  std::vector<std::string> extras;  // what the parser did not know, reported here rather than as a usage error
};

// Writes `text` and a line feed to standard output; false when it did not get out.
bool emit(std::string_view text) {
  std::cout << text << "\n" << std::flush;
  return static_cast<bool>(std::cout);
}

// The folder whose name the perch id carries: the host's project directory,
// which stays put while the session's working directory may move, else that
// working directory, else ours.
std::filesystem::path project_folder(const HookInput& input) {
  if (auto project = platform::get_nonempty_env("CLAUDE_PROJECT_DIR")) return path_from_text(*project);
  if (input.cwd && !input.cwd->empty()) return path_from_text(*input.cwd);
  return std::filesystem::current_path();
}

// The session's perch: MOX when the host set it, else the id made from the
// project folder and the session id.
std::expected<std::string, std::string> session_perch(const HookInput& input) {
  if (auto mox = platform::get_nonempty_env("MOX")) {
    if (!is_valid_perch_id(*mox)) return std::unexpected("MOX \"" + *mox + "\" is not a valid perch id");
    return *mox;
  }
  auto folder = project_folder(input);
  if (!folder.has_filename()) folder = folder.parent_path();
  return session_perch_id(path_to_text(folder.filename()), input.session_id);
}

// Whether a message may wait: one look at the perch's marker, so that a hook
// with nothing to say costs no more than that.
bool may_have_mail(const PerchPaths& perch) { return path_exists(perch.has_messages); }

// Puts the pending messages before the model in the answer `answer` makes
// of their text, and marks delivered those that were written.
Done deliver_mail(const Home& home, const std::string& id,
                  const std::function<std::string(std::string_view text)>& answer) {
  if (!may_have_mail(*home.perch(id))) return {};
  auto take = take_inbox(home, id);
  if (!take) return std::unexpected("cannot read the spool of " + id + ": " + take.error().message);
  if (!take->messages().empty()) {
    auto digest = mail_digest(id, take->messages());
    if (!emit(answer(digest.text))) {
      return std::unexpected(std::string("cannot write to standard output; the messages stay pending"));
    }
    take->leave_pending_after(digest.shown);
  }
  // Committed when empty too: that takes a stale marker away.
  if (auto done = take->commit(); !done) {
    return std::unexpected("the messages were shown but stay pending: " + done.error().message);
  }
  return {};
}

// Appends the lines that give the session's shell commands their perch.
Done write_env_file(std::string_view id) {
  auto file = platform::get_nonempty_env("CLAUDE_ENV_FILE");
  if (!file) return {};
  std::ofstream out(path_from_text(*file), std::ios::binary | std::ios::app);
  out << "export MOX=" << shell_word(id) << "\nexport LIVE=1\n" << std::flush;
  if (!out) return std::unexpected("cannot append to CLAUDE_ENV_FILE " + *file);
  return {};
}

std::vector<std::string> others_online(const Home& home, std::string_view id) {
  std::vector<std::string> others;
  for (const auto& perch : list(home, true, false, false).online) {
    if (perch.id != id) others.push_back(perch.id);
  }
  return others;
}

Done session_start(const Home& home, const std::string& id) {
  // The perch lives as long as the host does: the hook's nearest ancestor
  // past the shell the host runs it through. A resumed session's host takes
  // it again; a live other one keeps it, and this one is told why.
  if (auto joined = join(home, id, agent_process_id()); !joined) return std::unexpected(joined.error());
  // A perch that was stopped lost its marker but kept its messages.
  const auto perch = *home.perch(id);
  auto pending = count_pending(perch);
  if (!pending) return std::unexpected("cannot read the spool of " + id + ": " + pending.error().message);
  if (*pending > 0) touch_has_messages(perch);
  // The context goes out first: a bad CLAUDE_ENV_FILE must not cost the
  // agent its introduction.
  const bool shown = emit(hook_context_json("SessionStart", session_context(id, others_online(home, id), *pending)));
  auto env = write_env_file(id);
  if (!shown) return std::unexpected(std::string("cannot write to standard output"));
  return env;
}

Done stop(const Home& home, const std::string& id, const HookInput& input, bool hold_for_mail) {
  // stop_hook_active: the host already went on once for a Stop hook; holding
  // again could keep the agent from ever ending its turn.
  if (!hold_for_mail || input.stop_hook_active) return {};
  return deliver_mail(home, id, hook_block_json);
}

constexpr std::string_view kEvents = "session-start, prompt, post-tool, stop, session-end";

bool is_known_event(std::string_view event) {
  for (auto name : {"session-start", "prompt", "post-tool", "stop", "session-end"}) {
    if (event == name) return true;
  }
  return false;
}

Done handle(const HookArgs& args, std::string_view text) {
  if (args.event.empty()) return std::unexpected("no hook event given (" + std::string(kEvents) + ")");
  if (!is_known_event(args.event)) {
    return std::unexpected("unknown hook event \"" + args.event + "\" (" + std::string(kEvents) + ")");
  }
  if (!args.extras.empty()) return std::unexpected("unknown argument \"" + args.extras.front() + "\"");
  auto input = parse_hook_input(text);
  if (!input) return std::unexpected(input.error());
  auto id = session_perch(*input);
  if (!id) return std::unexpected(id.error());
  const auto home = Home::resolve();
  if (args.event == "session-start") return session_start(home, *id);
  if (args.event == "session-end") return leave(home, *id, agent_process_id());
  if (args.event == "prompt") return deliver_mail(home, *id, [](auto text) { return hook_context_json("UserPromptSubmit", text); });
  if (args.event == "post-tool") return deliver_mail(home, *id, [](auto text) { return hook_context_json("PostToolUse", text); });
  return stop(home, *id, *input, args.hold_for_mail);
}

int run_hook(const HookArgs& args) {
  Done done;
  try {
    const std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    done = handle(args, text);
  } catch (const std::exception& e) {
    done = std::unexpected(std::string(e.what()));
  }
  if (!done) report_error(is_known_event(args.event) ? "hook " + args.event : "hook", done.error());
  return kExitSuccess;
}

}  // namespace

void add_hook_command(CLI::App& app, Action& chosen, const ReachableCommands& reachable) {
  if (!reachable.contains("hook")) return;
  auto args = std::make_shared<HookArgs>();
  auto* command = app.add_subcommand(
      "hook",
      "Run as one of Claude Code's session hooks: read the hook input (JSON) on standard input and "
      "answer in the host's hook output form. EVENT is session-start (join this session's perch), "
      "prompt and post-tool (put pending messages before the model), stop, or session-end (leave "
      "the perch). Always exits 0; a failure is one line on standard error.");
  // Not required of the parser: a usage error would exit with status 2.
  command->add_option("EVENT", args->event, "session-start, prompt, post-tool, stop or session-end");
  command->add_flag("--hold-for-mail", args->hold_for_mail,
                    "stop: while messages are pending, keep the agent's turn going to read them");
  command->allow_extras();
  command->footer("Exit status: always 0, so that a failing hook never blocks the host.");
  command->callback([&chosen, args, command] {
    args->extras = command->remaining();
    chosen = [args] { return run_hook(*args); };
  });
}

}  // namespace mox::cli
