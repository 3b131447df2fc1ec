// `mox hook EVENT`: what mox does at each point of an agent host's session.
// The host runs the hook, hands it the hook input and puts what it prints
// before the model. A hook must never break the host, so every failure comes
// back as a sentence for one line on standard error, and a message is marked
// delivered only once its text was written and flushed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "commands/hosts/hook_input.hpp"
#include "commands/hosts/hook_wait.hpp"
#include "stores/home.hpp"

namespace mox {

enum class HookEvent { SessionStart, Prompt, PostTool, Stop, SessionEnd, Wait };

// The agent hosts that install wires mox into.
enum class Host { ClaudeCode, Codex, Gemini };

// One hook mox answers, and where a host runs it: the host, the word of
// `mox hook WORD`, the host's event, the matcher of its group (empty: none,
// which matches everything), the command that install writes, and whether
// the host runs it in the background and starts a turn when it exits with
// status 2 (then `timeout` is the host's limit for it, in seconds).
struct HostHook {
  Host host;
  HookEvent event;
  std::string_view word;
  std::string_view host_event;
  std::string_view matcher;
  std::string_view command;
  bool async_rewake = false;
  int timeout = 0;
};

// The hooks of `host`, in the order of a session. Claude Code's waiter is
// installed on two events, so that an idle session is woken before its first
// turn too; the other hosts run no hook in the background, so they have none.
std::span<const HostHook> host_hooks(Host host);

// The host event that a hook for `event` answers: `input_event` (the input's
// hook_event_name) when it is one of some host's events for `event`, else
// Claude Code's. Claude Code and Codex name their events alike and read the
// same answers; Gemini CLI names them otherwise, so the answer carries the
// name the host asked with.
std::string_view answered_event(HookEvent event, const std::optional<std::string>& input_event);

// The event of `mox hook WORD`, or nullopt for a word that names none.
std::optional<HookEvent> hook_event(std::string_view word);

// "session-start, prompt, post-tool, stop, session-end, wait": the words,
// for help and for errors.
std::string hook_words();

struct HookOptions {
  bool hold_for_mail = false;  // stop: while messages are pending, keep the turn going
  std::chrono::milliseconds wait_limit = kWaiterLimit;  // wait: how long to wait for mail
};

// How a hook ended: Wake asks the host for a new turn (exit status 2).
enum class HookEnd { Done, Wake };

// Where a hook writes: the host reads its answer on `out`, and shows the
// model what the waiter writes on `err`.
struct HookStreams {
  std::ostream& out;
  std::ostream& err;
};

// Runs the hook for `event` in `home` with the host's `input`. A subagent's
// call (the input names an agent id) shows no mail, which is the session's
// own agent's to read. The error is the sentence to report.
std::expected<HookEnd, std::string> run_hook(const Home& home, HookEvent event, const HookInput& input,
                                             const HookOptions& options, const HookStreams& streams);

}  // namespace mox
