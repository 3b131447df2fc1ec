// `mox hook EVENT`: what mox does at each point of an agent host's session.
// The host runs the hook, hands it the hook input and puts what it prints
// before the model. A hook must never break the host, so every failure comes
// back as a sentence for one line on standard error, and a message is marked
// delivered only once its text was written and flushed.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "commands/hosts/hook_input.hpp"
#include "stores/home.hpp"

namespace mox {

enum class HookEvent { SessionStart, Prompt, PostTool, Stop, SessionEnd };

// One hook mox answers, and where the host runs it: the word of
// `mox hook WORD`, the host's event, the matcher of its group (empty: none,
// which matches everything) and the command that install writes.
struct HostHook {
  HookEvent event;
  std::string_view word;
  std::string_view host_event;
  std::string_view matcher;
  std::string_view command;
};

// Every hook, in the order of a session.
std::span<const HostHook> host_hooks();

// The event of `mox hook WORD`, or nullopt for a word that names none.
std::optional<HookEvent> hook_event(std::string_view word);

// "session-start, prompt, post-tool, stop, session-end": the words, for help
// and for errors.
std::string hook_words();

struct HookOptions {
  bool hold_for_mail = false;  // stop: while messages are pending, keep the turn going
};

// Runs the hook for `event` in `home` with the host's `input`, writing the
// host's answer on `out`. The error is the sentence to report.
std::expected<void, std::string> run_hook(const Home& home, HookEvent event, const HookInput& input,
                                          const HookOptions& options, std::ostream& out);

}  // namespace mox
