// How a message is shown to a reader, human or model: its text made safe
// for a terminal, and the lines that every view of messages shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/messaging/inbox.hpp"

namespace mox {

// `text` as one word for a POSIX shell: bare when it holds only characters
// no shell treats specially, else in single quotes.
std::string shell_word(std::string_view text);

// `text` made safe for a terminal: control characters (apart from line feed
// and tab, which `keep_lines` keeps) are written as \xNN or \u{NNNN}, so a
// message cannot move the cursor, recolour or retitle the terminal.
std::string display_text(std::string_view text, bool keep_lines = false);

// The first `count` words of `text` (words split at white space, joined by
// single spaces), with "..." when there were more.
std::string first_words(std::string_view text, std::size_t count);

// "<time>  <sender>: <body>", continuation lines of the body indented, so
// that a body cannot pass itself off as another message; a sender that was
// only claimed is marked "(unverified)" before its name. A message with an id
// shows it after the sender, "<sender> [id ID]", and one that answers another
// adds what it answers: "[id ID, re: "<first words>"]" (or "re: ID" when the
// answered message is not known here).
std::string human_message(const InboxMessage& message);
// The same with the target after the sender: "<sender> -> <to>".
std::string human_message(const InboxMessage& message, std::string_view to);
// The same appended to `out`, which a view of many messages builds.
void append_human_message(std::string& out, const InboxMessage& message, std::string_view to = {});

// One human_message per message, or "no messages for ID".
std::string human_inbox(std::string_view id, const std::vector<InboxMessage>& messages);

}  // namespace mox
