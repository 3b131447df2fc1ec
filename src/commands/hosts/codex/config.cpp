/*
 * Edits config.toml as plain text: the block is found by its two marker lines, cut out, or built
 * anew from the host_hooks table. Installing removes the old block first, so the outline, the
 * clash test and the server test see just the user's own text, and installing twice gives the same
 * result as once. The outline serves for checks alone; the output is joined from the original
 * text.
 */
#include "commands/hosts/codex/config.hpp"

#include <algorithm>
#include <vector>

#include "commands/hosts/codex/toml_outline.hpp"
#include "commands/hosts/hook.hpp"

namespace mox {
namespace {

using Path = std::vector<std::string>;

bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Where mox's block stands in `text`: from the start of its first line to the
// end of its last; npos when there is none.
struct BlockSpan {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};

// Both markers include their line feed, so a hit ends at a line's end; the test below makes sure
// it also starts a line. Marker words in the middle of a line are passed over.
std::size_t find_line(std::string_view text, std::string_view line, std::size_t from) {
  for (auto at = text.find(line, from); at != std::string_view::npos; at = text.find(line, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

BlockSpan find_block(std::string_view text) {
  const auto begin = find_line(text, kCodexBlockBegin, 0);
  if (begin == std::string_view::npos) return {};
  // Searched from the begin mark onward, so an earlier stray end mark is ignored. A begin mark
  // with no end counts as no block, since nothing tells where to stop cutting.
  const auto end = find_line(text, kCodexBlockEnd, begin);
  if (end == std::string_view::npos) return {};
  return {begin, end + kCodexBlockEnd.size()};
}

// A TOML basic string of `text`, which holds no character that needs escaping.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string block(bool with_server) {
  std::string out(kCodexBlockBegin);
  if (with_server) out += "[mcp_servers.mox]\ncommand = \"mox\"\nargs = [\"mcp\"]\n\n";
  for (const auto& hook : host_hooks(Host::Codex)) {
    const auto event = std::string(hook.host_event);
    out += "[[hooks." + event + "]]\n";
    if (!hook.matcher.empty()) out += "matcher = " + quoted(hook.matcher) + "\n";
    // TOML attaches [[hooks.X.hooks]] to the latest [[hooks.X]], so this must directly follow its
    // own group, after the matcher.
    out += "[[hooks." + event + ".hooks]]\ntype = \"command\"\ncommand = " + quoted(hook.command) + "\n\n";
  }
  out += kCodexBlockEnd;
  return out;
}

bool defines_server(const std::vector<TomlEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const TomlEntry& e) {
    // A prefix test, because a server may show up only as [mcp_servers.mox.env] or as a dotted key
    // such as mcp_servers.mox.command.
    return starts_with(e.path, Path{std::string("mcp_servers"), std::string("mox")});
  });
}

// What in the user's text mox's block would clash with, as words that
// follow the file's name; empty when nothing.
std::string clash(const std::vector<TomlEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.kind == TomlEntryKind::Key && (entry.path == Path{"mcp_servers"} || entry.path == Path{"hooks"})) {
      return "defines \"" + entry.path[0] + "\" as a value, which mox's tables cannot join";
    }
    // [[hooks.Stop]] in the user's text is no clash: TOML lets mox's block add further elements to
    // the same array.
    if (entry.kind == TomlEntryKind::ArrayTable) continue;
    for (const auto& hook : host_hooks(Host::Codex)) {
      const Path event{"hooks", std::string(hook.host_event)};
      // With the event Stop, the first path matches [hooks.Stop] or hooks.Stop = [...], the second
      // a key hooks under a hooks.Stop header.
      if (entry.path == event || entry.path == Path{"hooks", event[1], "hooks"}) {
        return "defines hooks." + event[1] + " in another form than [[hooks." + event[1] +
               "]] tables, which mox's cannot join";
      }
    }
  }
  return "";
}

}  // namespace

std::expected<std::string, std::string> with_codex_block(const std::optional<std::string>& text) {
  const auto base = without_codex_block(text.value_or(""));
  auto entries = toml_outline(base);
  if (!entries) return std::unexpected(" " + entries.error());
  if (auto found = clash(*entries); !found.empty()) return std::unexpected(" " + found);
  std::string out = base;
  // "a" and "a\n" both become "a\n\n" before the block; an empty text gets no blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  return out + block(!defines_server(*entries));
}

std::string without_codex_block(std::string_view text) {
  const auto span = find_block(text);
  if (span.begin == std::string_view::npos) return std::string(text);
  auto head = text.substr(0, span.begin);
  // The blank line that install put before the block.
  if (head.ends_with("\n\n")) head.remove_suffix(1);
  return std::string(head) + std::string(text.substr(span.end));
}

bool has_codex_mox_server(std::string_view text) {
  auto entries = toml_outline(text);
  return entries && defines_server(*entries);
}

}  // namespace mox
