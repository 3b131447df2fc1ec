/*
 * Reads the text in one forward pass with a single cursor, pos_, noting headers and keys and
 * stepping over values. Each round of read() skips blank lines, takes one header or one key with
 * its value, and then insists that nothing but a comment follows on that line. The helpers rely on
 * each other to leave the cursor just past what they took. A Reader views the caller's text and
 * gives its entries away, so it serves for one read while that text lives.
 */
#include "commands/hosts/codex/toml_outline.hpp"

#include <cstddef>

namespace mox {
namespace {

using Path = std::vector<std::string>;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<std::vector<TomlEntry>, std::string> read() {
    Path table;
    while (skip_blank_lines()) {
      if (peek() == '[') {
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        auto path = key_path();
        if (!path) return std::unexpected(path.error());
        skip_spaces();
        if (!take(array ? "]]" : "]")) return std::unexpected(problem("a table header does not end with ]"));
        // Copied, because the next line moves the path into the entry while later keys still need
        // it as their prefix.
        table = *path;
        entries_.push_back({array ? TomlEntryKind::ArrayTable : TomlEntryKind::Table, std::move(*path)});
      } else {
        auto key = key_path();
        if (!key) return std::unexpected(key.error());
        skip_spaces();
        if (!take("=")) return std::unexpected(problem("a key has no = and value"));
        // Under [a.b], the line c.d = 1 is recorded as a.b.c.d; before the first header the prefix
        // is empty.
        Path full = table;
        full.insert(full.end(), key->begin(), key->end());
        entries_.push_back({TomlEntryKind::Key, std::move(full)});
        if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
      }
      if (auto ended = end_of_line(); !ended) return std::unexpected(ended.error());
    }
    return std::move(entries_);
  }

 private:
  // Past the end this gives '\0', so callers can look ahead without a bounds check; at_end() tells
  // the end from a real NUL.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  // On a mismatch the cursor stays put, which lets callers try several words in turn.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string problem(std::string_view what) const {
    std::size_t line = 1;
    // The second bound matters because an escape at the end of a multi-line string can leave pos_
    // one past the text.
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return "is not TOML (line " + std::to_string(line) + ": " + std::string(what) + ")";
  }

  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  // Moves to the first character of the next line that holds more than
  // blanks and a comment; false at the end of the text.
  bool skip_blank_lines() {
    for (;;) {
      skip_spaces();
      if (peek() == '#') skip_comment();
      if (take("\n") || take("\r\n")) continue;
      return !at_end();
    }
  }

  std::expected<void, std::string> end_of_line() {
    skip_spaces();
    if (peek() == '#') skip_comment();
    // The last line needs no line feed.
    if (at_end() || take("\n") || take("\r\n")) return {};
    return std::unexpected(problem("more follows on the line of a header or value"));
  }

  // A quoted key or string that starts at pos_ with `quote`; its text with
  // escapes left as written (a key path only needs to compare with plain
  // names, which need no escape).
  std::expected<std::string, std::string> quoted(char quote) {
    std::string out;
    ++pos_;
    while (!at_end() && peek() != quote && peek() != '\n') {
      // Copies the backslash here and the escaped character below, so \" does not close the
      // string. In single quotes a backslash is ordinary text.
      if (quote == '"' && peek() == '\\') out += text_[pos_++];
      if (!at_end()) out += text_[pos_++];
    }
    if (!take(std::string_view(&quote, 1))) return std::unexpected(problem("a string is not closed on its line"));
    return out;
  }

  std::expected<Path, std::string> key_path() {
    Path path;
    for (;;) {
      // Blanks around dots are allowed and a quoted part keeps its own dots: a . "b.c" gives the
      // two parts a and b.c.
      skip_spaces();
      if (peek() == '"' || peek() == '\'') {
        auto part = quoted(peek());
        if (!part) return std::unexpected(part.error());
        path.push_back(std::move(*part));
      } else {
        const auto start = pos_;
        while (is_bare_key_char(peek())) ++pos_;
        // Also catches an empty part, as in a..b or a line that starts with =.
        if (pos_ == start) return std::unexpected(problem("a key is missing"));
        path.emplace_back(text_.substr(start, pos_ - start));
      }
      skip_spaces();
      if (!take(".")) return path;
    }
  }

  // Skips a value up to the end of its line: strings (multi-line ones across
  // lines), arrays and inline tables (across lines) and comments inside them.
  std::expected<void, std::string> skip_value() {
    // Counts open [ and { together, without matching their kinds: [1, {a = 2}] goes 1, 2, 1, 0.
    int depth = 0;
    for (;;) {
      if (at_end()) {
        if (depth > 0) return std::unexpected(problem("an array or inline table is not closed"));
        return {};
      }
      const char c = peek();
      if (c == '\n' || (c == '\r' && peek(1) == '\n') || c == '#') {
        // Outside brackets the value ends here, and the line feed or comment is left for
        // end_of_line(). Inside them, both are stepped over.
        if (depth == 0) return {};
        if (c == '#') skip_comment(); else pos_ += c == '\r' ? 2 : 1;
      } else if (take("\"\"\"") || take("'''")) {
        const std::string_view close = text_.substr(pos_ - 3, 3);
        for (;;) {
          if (at_end()) return std::unexpected(problem("a multi-line string is not closed"));
          if (close[0] == '"' && peek() == '\\') {
            // Skips the escaped character too, so an escaped quote cannot begin the closing mark.
            // If the backslash was the last character, at_end() reports the open string before
            // take() runs.
            pos_ += 2;
            continue;
          }
          if (take(close)) break;
          ++pos_;
        }
        while (peek() == close[0]) ++pos_;  // up to two quotes end the string's text
      } else if (c == '"' || c == '\'') {
        if (auto text = quoted(c); !text) return std::unexpected(text.error());
      } else {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
          if (--depth < 0) return std::unexpected(problem("a bracket closes nothing"));
        }
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<TomlEntry> entries_;
};

}  // namespace

std::expected<std::vector<TomlEntry>, std::string> toml_outline(std::string_view text) { return Reader(text).read(); }

}  // namespace mox
