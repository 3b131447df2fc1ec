// Whether a session's agent has mox's MCP tools: what the session start
// tells the model.
#pragma once

#include <filesystem>

namespace mox {

// Whether mox's MCP server is registered for the project in `dir` in any
// host's configuration: Claude Code's (.mcp.json, ~/.claude.json, or mox's
// plugin enabled in ~/.claude/settings.json), Codex's
// (.codex/config.toml, the user's config.toml) or Gemini CLI's
// (.gemini/settings.json, ~/.gemini/settings.json). A file that cannot be
// read says no.
bool mox_server_installed(const std::filesystem::path& dir);

}  // namespace mox
