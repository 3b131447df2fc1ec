// What an agent host hands its session hooks: one JSON object on standard
// input, written by another process and so read as untrusted text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

// The most hook input that is read: as much as the longest message
// (kMaxFrameBytes), far more than any host's input needs. Longer input is
// refused after reading one byte past it.
inline constexpr std::size_t kMaxHookInputBytes = 16 * 1024 * 1024;

// The fields the hooks use; every other field of the input is ignored.
struct HookInput {
  std::string session_id;            // required, not empty
  std::optional<std::string> cwd;    // the session's working directory
  std::optional<std::string> source; // session-start: startup, resume, clear or compact
  bool stop_hook_active = false;     // stop: the host is already continuing for a Stop hook
  std::optional<std::string> agent_id;  // set when a subagent, not the session's own agent, called
  std::optional<std::string> hook_event_name;  // the host's name of the event: which host asks
};

// Parses the hook input. An error (a sentence) for text longer than
// kMaxHookInputBytes, text that is not one JSON object, a missing or empty session_id, or a used field of the wrong type.
std::expected<HookInput, std::string> parse_hook_input(std::string_view text);

}  // namespace mox
