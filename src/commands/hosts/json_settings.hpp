// The JSON settings of the hosts that keep them in JSON, as far as mox wires
// itself into them: the session hooks ("hooks": each event a list of groups,
// each group a "matcher" and its "hooks"), which Claude Code and Gemini CLI
// write alike, and the MCP servers ("mcpServers"). Pure functions on parsed
// documents; every key that is not mox's own is kept as it was.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/hosts/hook.hpp"
#include "commands/hosts/settings_file.hpp"

namespace mox {

using SettingsJson = nlohmann::ordered_json;

// Parses a settings file's `text`. Writing the document back must leave every
// value the user wrote as it was written, so a text that would not survive
// that is refused with the reason, as words that follow the file's name
// ("is not JSON", "cannot be rewritten ..."): a key twice in one object (all but one
// would go), or a number whose written form differs from its source (1e2
// would come back as 100.0, an integer past 64 bits as a rounded double).
std::expected<SettingsJson, std::string> parse_settings(std::string_view text);

// Adds each of `host`'s mox hooks that `settings` lacks (a hook counts as there when a
// command hook of the same event runs the same command), each in a matcher
// group of its own at the end of its event's list. An error, and nothing
// changed, when `settings` is not an object or its hooks are not in the
// host's shape (an object of arrays of objects).
std::expected<SettingsJson, std::string> with_mox_hooks(SettingsJson settings, Host host);

// Removes the command hooks that run `host`'s mox commands on their events,
// then every group, event list and "hooks" object that this left empty.
std::expected<SettingsJson, std::string> without_mox_hooks(SettingsJson settings, Host host);

// Adds the server "mox" (`mox mcp`) to "mcpServers" unless a server of that
// name is there already, which is kept as it is.
std::expected<SettingsJson, std::string> with_mox_server(SettingsJson config);

// Removes the server "mox" when it is the one with_mox_server adds, and
// "mcpServers" when that left it empty.
std::expected<SettingsJson, std::string> without_mox_server(SettingsJson config);

// One change of a parsed settings document.
using JsonMerge = std::function<std::expected<SettingsJson, std::string>(SettingsJson)>;

// The edit of a JSON settings file by `merge`. A missing file counts as an
// empty object; a text that parse_settings refuses is refused. The new text
// is the document written with an indent of 2, and the file counts as
// changed only when the document is. Uninstalling (`install` false) removes
// a file that the merge leaves empty, so that install and uninstall leave a
// project as they found it.
TextEdit json_edit(JsonMerge merge, bool install);

}  // namespace mox
