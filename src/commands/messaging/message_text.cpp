#include "commands/messaging/message_text.hpp"

#include <algorithm>

#include <utf8.h>

#include "base/iso_time.hpp"
#include "base/utf8.hpp"

namespace mox {
namespace {

const char kHex[] = "0123456789abcdef";

std::string escaped(char32_t c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c < 0x80) return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  return std::string("\\u{00") + kHex[c >> 4] + kHex[c & 0xF] + "}";
}

// C0 controls, DEL and the C1 controls (which some terminals obey as ESC
// sequences).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Printable ASCII, with the white space that stays as it is: the text of
// most messages, which then needs no look at its code points.
bool is_plain_text(std::string_view text, bool keep_lines) {
  return std::all_of(text.begin(), text.end(), [keep_lines](unsigned char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\t' || (keep_lines && c == '\n');
  });
}

}  // namespace

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+@%,=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string display_text(std::string_view text, bool keep_lines) {
  if (is_plain_text(text, keep_lines)) return std::string(text);
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    const auto start = it;
    const char32_t c = utf8::unchecked::next(it);
    const bool kept = c == '\t' || (keep_lines && c == '\n');
    if (is_control(c) && !kept) {
      out += escaped(c);
    } else {
      out.append(start, it);
    }
  }
  return out;
}

namespace {

// A quotation longer than this (one long word, say) is cut.
constexpr std::size_t kMaxQuote = 80;

// `text` cut to kMaxQuote bytes at the start of a character, then "...".
std::string shortened(std::string text) {
  if (text.size() > kMaxQuote) {
    auto cut = kMaxQuote;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text + "...";
}

}  // namespace

std::string first_words(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t words = 0;
  std::size_t at = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) break;
    if (words == count || out.size() > kMaxQuote) return shortened(std::move(out));
    auto end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (!out.empty()) out += ' ';
    out.append(text.substr(at, end - at));
    ++words;
    at = end;
  }
  return out.size() > kMaxQuote ? shortened(std::move(out)) : out;
}

namespace {

// Appends display_text(text) to `out`; plain text (every id mox makes) is
// appended as it is, with no copy of its own.
void append_shown(std::string& out, std::string_view text) {
  if (is_plain_text(text, false)) {
    out.append(text);
  } else {
    out += display_text(text);
  }
}

// Appends " [id ID, re: ...]", or nothing for a message without an id.
void append_tag(std::string& out, const InboxMessage& message) {
  if (message.message_id.empty() && message.reply_to.empty()) return;
  out += " [";
  if (!message.message_id.empty()) {
    out += "id ";
    append_shown(out, message.message_id);
  }
  if (!message.reply_to.empty()) {
    if (!message.message_id.empty()) out += ", ";
    out += "re: ";
    if (message.re.empty()) {
      append_shown(out, message.reply_to);
    } else {
      out += '"';
      append_shown(out, message.re);
      out += '"';
    }
  }
  out += ']';
}

// Appends `body`, each further line indented under the first.
void append_body(std::string& out, std::string_view body) {
  std::string made_safe;
  if (!is_plain_text(body, true)) body = made_safe = display_text(body, true);
  std::size_t start = 0;
  for (auto end = body.find('\n'); end != std::string_view::npos; end = body.find('\n', start)) {
    out.append(body, start, end + 1 - start).append("    ");
    start = end + 1;
  }
  out.append(body, start).append("\n");
}

}  // namespace

std::string human_message(const InboxMessage& message) { return human_message(message, {}); }

std::string human_message(const InboxMessage& message, std::string_view to) {
  std::string out;
  append_human_message(out, message, to);
  return out;
}

void append_human_message(std::string& out, const InboxMessage& message, std::string_view to) {
  append_iso8601_utc(out, message.created_at);
  out += "  ";
  if (message.from.empty()) {
    out += "(no sender)";
  } else {
    if (message.sender == Sender::Claimed) out += "(unverified) ";
    append_shown(out, message.from);
  }
  if (!to.empty()) {
    out += " -> ";
    append_shown(out, to);
  }
  append_tag(out, message);
  out += ": ";
  append_body(out, message.body);
}

std::string human_inbox(std::string_view id, const std::vector<InboxMessage>& messages) {
  if (messages.empty()) return "no messages for " + display_text(id) + "\n";
  std::string out;
  for (const auto& m : messages) append_human_message(out, m);
  return out;
}

}  // namespace mox
