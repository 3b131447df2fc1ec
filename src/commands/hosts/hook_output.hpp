// What `mox hook` prints: the texts put before the model and the JSON forms
// the agent host reads them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/messaging/inbox.hpp"

namespace mox {

// About this much text of messages goes before the model at once; the rest
// waits for the next hook or for `mox recv`.
inline constexpr std::size_t kMailBudget = 8 * 1024;

struct MailDigest {
  std::string text;   // empty when `shown` is 0 and nothing waits
  std::size_t shown;  // the first `shown` messages of the pending ones are in `text`
};

// The pending messages of perch `id`, oldest first, as many as fit in
// `budget` bytes, then "N more: run mox recv ID". Senders and bodies are
// shown with control characters escaped and a body's later lines indented,
// so a message cannot pass itself off as another one.
MailDigest mail_digest(std::string_view id, const std::vector<InboxMessage>& pending,
                       std::size_t budget = kMailBudget);

// What the session's host does for its agent beyond the hooks.
struct SessionHost {
  bool shell_has_id = true;  // the agent's shell commands run with MOX set to its perch
  bool wakes_idle = true;    // a message wakes the agent when it is idle
};

// Who the agent is and how to reach the others, for the start of a session;
// with `mcp_tools`, the tools of mox's MCP server too. Where the agent's
// shell does not know its perch, its sends are told to name it (MOX=ID).
std::string session_context(std::string_view id, const std::vector<std::string>& others_online,
                            std::int64_t pending, bool mcp_tools = false, SessionHost host = {});

// {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}
std::string hook_context_json(std::string_view event_name, std::string_view text);

// {"decision":"block","reason":TEXT}: the host goes on with the turn and shows
// the reason to the model.
std::string hook_block_json(std::string_view reason);

}  // namespace mox
