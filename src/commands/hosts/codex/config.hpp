// Codex's config.toml, as far as mox wires itself into it: the MCP server
// ([mcp_servers.mox]) and the session hooks ([[hooks.EVENT]] groups, each
// with its [[hooks.EVENT.hooks]]). TOML that is written back from a parse
// loses its comments and layout, so mox never rewrites the user's text: it
// appends one block of its own, between two comment lines that mark it, and
// uninstall cuts out exactly that block.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

// The first and last lines of mox's block.
inline constexpr std::string_view kCodexBlockBegin =
    "# mox: its MCP server and session hooks, up to the end mark; `mox uninstall codex` takes them out\n";
inline constexpr std::string_view kCodexBlockEnd = "# mox: end\n";

// `text` (nullopt: no file) with mox's block, after a blank line, at its end,
// in place of any block of mox's that was there. The block holds the server
// unless the text defines an MCP server "mox" of its own, which is kept as it
// is. An error (words that follow the file's name) when the text is not TOML
// as far as toml_outline sees, or defines what the block would clash with:
// "mcp_servers" or "hooks" as a value, or hooks of one of mox's events in
// another form than an array of tables.
std::expected<std::string, std::string> with_codex_block(const std::optional<std::string>& text);

// `text` without mox's block and the blank line that was put before it; the
// text as it is when it holds no block.
std::string without_codex_block(std::string_view text);

// Whether `text` registers an MCP server "mox", in mox's block or otherwise.
bool has_codex_mox_server(std::string_view text);

}  // namespace mox
