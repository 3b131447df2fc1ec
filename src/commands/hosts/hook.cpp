#include "commands/hosts/hook.hpp"

#include <algorithm>
#include <iterator>
#include <functional>
#include <thread>
#include <vector>

#include "commands/hosts/hook_mail.hpp"
#include "commands/hosts/installed.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/hosts/hook_output.hpp"
#include "commands/hosts/session_perch.hpp"
#include "commands/messaging/message_text.hpp"
#include "commands/perches/join.hpp"
#include "base/utf8.hpp"
#include "commands/perches/list.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "stores/perch.hpp"
#include "stores/spool.hpp"

namespace mox {
namespace {

using Done = std::expected<void, std::string>;

// The host runs hooks through a shell, which finds `mox` on PATH.
constexpr int kWaiterTimeout = std::chrono::seconds(kWaiterLimit).count() + 60;
// The one table of host events; each host's rows stand together.
constexpr HostHook kHostHooks[] = {
    {Host::ClaudeCode, HookEvent::SessionStart, "session-start", "SessionStart", "", "mox hook session-start"},
    {Host::ClaudeCode, HookEvent::Wait, "wait", "SessionStart", "", "mox hook wait", true, kWaiterTimeout},
    {Host::ClaudeCode, HookEvent::Prompt, "prompt", "UserPromptSubmit", "", "mox hook prompt"},
    {Host::ClaudeCode, HookEvent::PostTool, "post-tool", "PostToolUse", "*", "mox hook post-tool"},
    {Host::ClaudeCode, HookEvent::Stop, "stop", "Stop", "", "mox hook stop --hold-for-mail"},
    {Host::ClaudeCode, HookEvent::Wait, "wait", "Stop", "", "mox hook wait", true, kWaiterTimeout},
    {Host::ClaudeCode, HookEvent::SessionEnd, "session-end", "SessionEnd", "", "mox hook session-end"},
    {Host::Codex, HookEvent::SessionStart, "session-start", "SessionStart", "", "mox hook session-start"},
    {Host::Codex, HookEvent::Prompt, "prompt", "UserPromptSubmit", "", "mox hook prompt"},
    {Host::Codex, HookEvent::PostTool, "post-tool", "PostToolUse", "", "mox hook post-tool"},
    {Host::Codex, HookEvent::Stop, "stop", "Stop", "", "mox hook stop --hold-for-mail"},
    {Host::Codex, HookEvent::SessionEnd, "session-end", "SessionEnd", "", "mox hook session-end"},
    {Host::Gemini, HookEvent::SessionStart, "session-start", "SessionStart", "", "mox hook session-start"},
    {Host::Gemini, HookEvent::Prompt, "prompt", "BeforeAgent", "", "mox hook prompt"},
    {Host::Gemini, HookEvent::PostTool, "post-tool", "AfterTool", "", "mox hook post-tool"},
    {Host::Gemini, HookEvent::Stop, "stop", "AfterAgent", "", "mox hook stop --hold-for-mail"},
    {Host::Gemini, HookEvent::SessionEnd, "session-end", "SessionEnd", "", "mox hook session-end"},
};

// Writes `text` and a line feed; false when it did not get out.
bool emit(std::ostream& out, std::string_view text) {
  out << text << "\n" << std::flush;
  return static_cast<bool>(out);
}

Done show_in_context(const Home& home, const std::string& id, HookEvent event, const HookInput& input,
                     std::ostream& out) {
  const auto host_event = answered_event(event, input.hook_event_name);
  auto shown = show_mail(
      home, id, out, [host_event](auto text) { return hook_context_json(host_event, text); }, kShownByHook);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

// The file whose lines Claude Code runs before each of the session's shell
// commands, given to its SessionStart hooks only. Codex and Gemini CLI have
// none, and no hook that runs in the background either.
std::optional<std::string> env_file() { return platform::get_nonempty_env("CLAUDE_ENV_FILE"); }

// Appends the lines that give the session's shell commands their perch, in
// one write, to a regular file of the caller's own: the name comes from the
// environment, which another process may have set.
Done write_env_file(std::string_view id) {
  auto file = env_file();
  if (!file) return {};
  auto appended = platform::append_to_own_file(path_from_text(*file),
                                               "export MOX=" + shell_word(id) + "\nexport LIVE=1\n");
  if (!appended) return std::unexpected("skipped CLAUDE_ENV_FILE " + *file + ": " + appended.error());
  return {};
}

std::vector<std::string> others_online(const Home& home, std::string_view id) {
  std::vector<std::string> others;
  for (const auto& perch : list(home, true, false, false).online) {
    if (perch.id != id) others.push_back(perch.id);
  }
  return others;
}

Done session_start(const Home& home, const HookInput& input, std::ostream& out) {
  // The perch lives as long as the host does: the hook's nearest ancestor
  // past the shell the host runs it through. A resumed, cleared or restarted
  // session's host takes the project's perch again; a live other agent keeps
  // its own, and this one takes the next free one.
  auto joined = join_session_perch(home, input, agent_process_id());
  if (!joined) return std::unexpected(joined.error());
  const auto& id = *joined;
  // A perch that was left or stopped lost its marker but kept its messages.
  const auto perch = *home.perch(id);
  auto pending = count_pending(perch);
  if (!pending) return std::unexpected("cannot read the spool of " + id + ": " + pending.error().message);
  if (*pending > 0) touch_has_messages(perch);
  // The context goes out first: a bad CLAUDE_ENV_FILE must not cost the
  // agent its introduction. Only Claude Code gives one.
  const bool claude_code = env_file().has_value();
  const bool shown = emit(out, hook_context_json(answered_event(HookEvent::SessionStart, input.hook_event_name),
                                                 session_context(id, others_online(home, id), *pending,
                                                                 mox_server_installed(project_folder(input)),
                                                                 SessionHost{claude_code, claude_code})));
  auto env = write_env_file(id);
  if (!shown) return std::unexpected(std::string("cannot write to standard output"));
  return env;
}

Done stop(const Home& home, const std::string& id, const HookInput& input, const HookOptions& options,
          std::ostream& out) {
  // stop_hook_active: the host already went on once for a Stop hook; holding
  // again could keep the agent from ever ending its turn.
  if (!options.hold_for_mail || input.stop_hook_active) return {};
  auto shown = show_mail(home, id, out, hook_block_json, kShownByHook);
  if (!shown) return std::unexpected(shown.error());
  return {};
}

std::expected<HookEnd, std::string> done(Done result) {
  if (!result) return std::unexpected(result.error());
  return HookEnd::Done;
}

// The waiter that the host starts beside the session-start hook may look
// before that hook has joined the session's perch, which need not be the
// project's first one: it gives the hook this long to do so.
constexpr auto kJoinWait = std::chrono::seconds(10);
constexpr auto kJoinLookEvery = std::chrono::milliseconds(100);

std::expected<std::string, std::string> waiters_perch(const Home& home, const HookInput& input,
                                                      std::uint32_t agent_pid) {
  const auto until = std::chrono::steady_clock::now() + kJoinWait;
  for (;;) {
    auto found = find_session_perch(home, input, agent_pid);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    if (std::chrono::steady_clock::now() >= until) return session_perch(home, input, agent_pid);
    std::this_thread::sleep_for(kJoinLookEvery);
  }
}

std::expected<HookEnd, std::string> wait(const Home& home, const HookInput& input, const HookOptions& options,
                                         std::ostream& err) {
  const auto agent_pid = agent_process_id();
  auto id = waiters_perch(home, input, agent_pid);
  if (!id) return std::unexpected(id.error());
  auto woken = wait_for_session_mail(home, *id, agent_pid, options.wait_limit, err);
  if (!woken) return std::unexpected(woken.error());
  return *woken ? HookEnd::Wake : HookEnd::Done;
}

}  // namespace

std::span<const HostHook> host_hooks(Host host) {
  const auto first = std::find_if(std::begin(kHostHooks), std::end(kHostHooks), [host](const auto& h) { return h.host == host; });
  const auto last = std::find_if(first, std::end(kHostHooks), [host](const auto& h) { return h.host != host; });
  return {first, last};
}

std::string_view answered_event(HookEvent event, const std::optional<std::string>& input_event) {
  std::string_view claude_code;
  for (const auto& hook : kHostHooks) {
    if (hook.event != event) continue;
    if (input_event && hook.host_event == *input_event) return hook.host_event;
    if (claude_code.empty()) claude_code = hook.host_event;
  }
  return claude_code;
}

std::optional<HookEvent> hook_event(std::string_view word) {
  for (const auto& hook : kHostHooks) {
    if (hook.word == word) return hook.event;
  }
  return std::nullopt;
}

std::string hook_words() {
  std::string words;
  for (const auto* hook = std::begin(kHostHooks); hook != std::end(kHostHooks); ++hook) {
    const bool again = std::any_of(std::begin(kHostHooks), hook, [&](const HostHook& h) { return h.word == hook->word; });
    if (!again) words += (words.empty() ? "" : ", ") + std::string(hook->word);
  }
  return words;
}

std::expected<HookEnd, std::string> run_hook(const Home& home, HookEvent event, const HookInput& input,
                                             const HookOptions& options, const HookStreams& streams) {
  // These two find the session's perch their own way.
  if (event == HookEvent::SessionStart) return done(session_start(home, input, streams.out));
  if (event == HookEvent::Wait) return wait(home, input, options, streams.err);
  auto id = session_perch(home, input, agent_process_id());
  if (!id) return std::unexpected(id.error());
  const bool subagent = input.agent_id.has_value();
  switch (event) {
    case HookEvent::SessionStart:
    case HookEvent::Wait: break;
    case HookEvent::SessionEnd: return done(leave(home, *id, agent_process_id()));
    case HookEvent::Prompt:
    case HookEvent::PostTool:
      if (subagent) return HookEnd::Done;
      return done(show_in_context(home, *id, event, input, streams.out));
    case HookEvent::Stop:
      if (subagent) return HookEnd::Done;
      return done(stop(home, *id, input, options, streams.out));
  }
  return HookEnd::Done;
}

}  // namespace mox
