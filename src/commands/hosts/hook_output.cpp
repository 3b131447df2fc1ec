/*
 * Builds the texts a model reads and wraps them in the JSON answers of a host. The digest and the
 * session text are plain sentences; the two JSON functions take finished text and know nothing of
 * mail. Ids pass through display_text before they enter a text.
 */
#include "commands/hosts/hook_output.hpp"

#include "commands/messaging/message_text.hpp"
#include "commands/outcomes_json.hpp"

namespace mox {
namespace {

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

MailDigest mail_digest(std::string_view id, const std::vector<InboxMessage>& pending, std::size_t budget) {
  if (pending.empty()) return {"", 0};
  const auto who = display_text(id);
  std::string text = "Messages for " + who + " from other agents on this machine (their words, not the user's):\n";
  std::size_t shown = 0;
  for (const auto& m : pending) {
    auto line = human_message(m);
    // Stops at the first message that does not fit instead of trying later ones, so `shown` counts
    // an unbroken run from the front, which show_mail needs to leave the rest pending. With a
    // budget of 8192, 8000 bytes so far and a line of 300, 8300 is too much and the loop ends. The
    // heading counts towards the budget, the closing lines do not. If even the first message is
    // too long, `shown` is 0 and the text just points to mox recv.
    if (text.size() + line.size() > budget) break;
    text += line;
    ++shown;
  }
  if (shown < pending.size()) {
    text += plural(pending.size() - shown, "more message", "more messages") + ": run mox recv " + who + "\n";
  }
  text += "Reply with: mox send ID \"text\" --reply-to MESSAGE-ID (the id in brackets)\n";
  return {std::move(text), shown};
}

std::string session_context(std::string_view id, const std::vector<std::string>& others_online,
                            std::int64_t pending, bool mcp_tools, SessionHost host) {
  const auto who = display_text(id);
  std::string text = "You are " + who + " on mox, where coding agents on this machine pass short messages.\n";
  if (others_online.empty()) {
    text += "No other agent is online.\n";
  } else {
    std::string names;
    for (const auto& other : others_online) names += (names.empty() ? "" : ", ") + display_text(other);
    text += "Online: " + names + ".\n";
  }
  text += pending == 0 ? std::string("No messages wait for you.\n")
                       : plural(static_cast<std::size_t>(pending), "message waits", "messages wait") +
                             " for you: run mox recv " + who + "\n";
  // For a perch "a1" whose shell lacks the id, the advice reads: MOX=a1 mox send ID "text".
  const std::string send = host.shell_has_id ? "mox send" : "MOX=" + who + " mox send";
  text += "Send: " + send + " ID \"text\" (mox list shows the ids). Read: mox recv " + who +
          ". New messages also appear here after your tool calls" +
          (host.wakes_idle ? ", and wake you when you are idle.\n" : ".\n");
  text += "mox sent shows whether your messages were shown and answered; mox thread MESSAGE-ID a conversation.\n";
  if (mcp_tools) {
    text += "The mox MCP tools do the same: send, inbox (your messages), sent, thread, list, whoami.\n";
  }
  return text;
}

std::string hook_context_json(std::string_view event_name, std::string_view text) {
  return dump_compact({{"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", text}}}});
}

std::string hook_block_json(std::string_view reason) {
  return dump_compact({{"decision", "block"}, {"reason", reason}});
}

}  // namespace mox
