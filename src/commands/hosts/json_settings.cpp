/*
 * Adds mox's hooks and MCP server to a host's JSON settings and takes them out again. json_edit
 * turns a merge into an edit of a file's text: it parses with parse_settings, which refuses text
 * that a rewrite would alter, runs the merge, and compares the result with the parsed document.
 * The merges check the shape of the part they touch before they index into it, and they leave
 * entries that are not recognised as mox's alone.
 */
#include "commands/hosts/json_settings.hpp"

#include <set>
#include <string_view>
#include <vector>

namespace mox {
namespace {

constexpr std::string_view kServerName = "mox";

// Also the value that without_mox_server compares with, so after a change here an entry written in
// the earlier form is no longer recognised for removal.
SettingsJson mox_server() { return {{"command", "mox"}, {"args", SettingsJson::array({"mcp"})}}; }

bool runs(const SettingsJson& hook, std::string_view command) {
  // value() throws on anything but an object, hence the first test. A missing key becomes null,
  // which equals neither text, so an incomplete hook is simply not a match.
  return hook.is_object() && hook.value("type", SettingsJson()) == "command" && hook.value("command", SettingsJson()) == command;
}

// Event and command must both match: mox's command placed under an event that mox does not use
// counts as the user's own and stays.
bool is_mox_command(const SettingsJson& hook, std::string_view event, Host host) {
  for (const auto& mox : host_hooks(host)) {
    if (mox.host_event == event && runs(hook, mox.command)) return true;
  }
  return false;
}

std::expected<void, std::string> check_object(const SettingsJson& document) {
  if (!document.is_object()) return std::unexpected(std::string("its top level is not a JSON object"));
  return {};
}

// The host's shape: "hooks" is an object, each event an array of groups, each
// group an object whose "hooks", when there, is an array.
std::expected<void, std::string> check_hooks_shape(const SettingsJson& settings) {
  if (auto object = check_object(settings); !object) return object;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return {};
  if (!hooks->is_object()) return std::unexpected(std::string("its \"hooks\" is not an object"));
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) return std::unexpected("its hooks of " + event + " are not an array");
    for (const auto& group : groups) {
      // The entries inside a group's "hooks" are not checked here, which is why runs() tests for
      // an object itself.
      if (!group.is_object() || (group.contains("hooks") && !group["hooks"].is_array())) {
        return std::unexpected("a hook group of " + event + " is not in the host's form");
      }
    }
  }
  return {};
}

// The matcher is not compared, so a hook the user moved to a group with another matcher still
// counts as present and is not added twice.
bool has_hook(const SettingsJson& groups, const HostHook& mox) {
  for (const auto& group : groups) {
    for (const auto& hook : group.value("hooks", SettingsJson::array())) {
      if (runs(hook, mox.command)) return true;
    }
  }
  return false;
}

SettingsJson hook_group(const HostHook& mox) {
  SettingsJson group = SettingsJson::object();
  if (!mox.matcher.empty()) group["matcher"] = mox.matcher;
  SettingsJson hook = {{"type", "command"}, {"command", mox.command}};
  if (mox.async_rewake) {
    hook["asyncRewake"] = true;
    hook["timeout"] = mox.timeout;
  }
  group["hooks"] = SettingsJson::array({std::move(hook)});
  return group;
}

// The groups of one event without mox's hooks; a group that held only those goes.
SettingsJson without_mox_groups(const SettingsJson& groups, std::string_view event, Host host) {
  SettingsJson kept = SettingsJson::array();
  for (const auto& group : groups) {
    if (!group.contains("hooks")) {
      kept.push_back(group);
      continue;
    }
    SettingsJson hooks = SettingsJson::array();
    for (const auto& hook : group["hooks"]) {
      if (!is_mox_command(hook, event, host)) hooks.push_back(hook);
    }
    // Only a group emptied by this removal is dropped; one whose "hooks" was already an empty
    // array stays as the user wrote it.
    if (hooks.empty() && !group["hooks"].empty()) continue;
    // Starts from a copy of the group, so its matcher and other keys survive.
    SettingsJson changed = group;
    changed["hooks"] = std::move(hooks);
    kept.push_back(std::move(changed));
  }
  return kept;
}

std::expected<void, std::string> check_servers_shape(const SettingsJson& config) {
  if (auto object = check_object(config); !object) return object;
  if (config.contains("mcpServers") && !config["mcpServers"].is_object()) {
    return std::unexpected(std::string("its \"mcpServers\" is not an object"));
  }
  return {};
}

// Reads a text through without building it, and finds what a parse and a
// dump would change: a key repeated in its object, a number written back
// otherwise. Integers within 64 bits come back as they were; the rest of the
// numbers reach number_float with their source text.
constexpr std::string_view kUnkept = "cannot be rewritten without changing what it says (";

// Gets the parser's events one by one; returning false stops the parse, and problem_ then holds
// the reason. keys_ is a stack with one set of names for each object still open, so in
// {"a":{"b":1},"b":2} the second "b" is compared with the outer names and passes.
class FidelityCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(SettingsJson::number_integer_t) { return true; }
  bool number_unsigned(SettingsJson::number_unsigned_t) { return true; }
  // Compares the spelling, not the value: 0.5 passes, while 1.50 would be written back as 1.5 and
  // is refused. An integer too large for 64 bits arrives here too and fails in the same way.
  bool number_float(SettingsJson::number_float_t value, const std::string& source) {
    if (SettingsJson(value).dump() == source) return true;
    problem_ = std::string(kUnkept) + "the number " + source + " would become " + SettingsJson(value).dump() + ")";
    return false;
  }
  bool string(std::string&) { return true; }
  bool binary(SettingsJson::binary_t&) { return true; }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& name) {
    if (keys_.back().insert(name).second) return true;
    problem_ = std::string(kUnkept) + "the key \"" + name + "\" appears twice in one object)";
    return false;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    problem_ = "is not JSON";
    return false;
  }

  const std::string& problem() const { return problem_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string problem_;
};

}  // namespace

std::expected<SettingsJson, std::string> parse_settings(std::string_view text) {
  FidelityCheck check;
  // The check must come first, because the parsed value keeps no trace of a repeated key or of a
  // number's spelling. Text that passed it is valid JSON, so the throwing parse below does not
  // throw for syntax.
  if (!SettingsJson::sax_parse(text, &check)) return std::unexpected(check.problem());
  return SettingsJson::parse(text);
}

std::expected<SettingsJson, std::string> with_mox_hooks(SettingsJson settings, Host host) {
  if (auto shape = check_hooks_shape(settings); !shape) return std::unexpected(shape.error());
  for (const auto& mox : host_hooks(host)) {
    // Indexing creates a missing "hooks" or event as null. The shape check has refused nulls that
    // were in the file, so a null here is a key just made, and it becomes an array before use.
    auto& groups = settings["hooks"][std::string(mox.host_event)];
    if (groups.is_null()) groups = SettingsJson::array();
    // Tested hook by hook, so a second install adds nothing and a partly removed set is filled up
    // again.
    if (!has_hook(groups, mox)) groups.push_back(hook_group(mox));
  }
  return settings;
}

std::expected<SettingsJson, std::string> without_mox_hooks(SettingsJson settings, Host host) {
  if (auto shape = check_hooks_shape(settings); !shape) return std::unexpected(shape.error());
  // Must come before the index below, which would otherwise add a null "hooks" to settings that
  // had none.
  if (!settings.contains("hooks")) return settings;
  auto& hooks = settings["hooks"];
  bool removed = false;
  for (const auto& mox : host_hooks(host)) {
    const std::string event(mox.host_event);
    if (!hooks.contains(event)) continue;
    // Filters against the host's whole list, not just this entry. If two entries share an event,
    // the first pass removes both hooks and the second finds nothing to change.
    auto kept = without_mox_groups(hooks[event], mox.host_event, host);
    if (kept == hooks[event]) continue;
    removed = true;
    if (kept.empty()) {
      hooks.erase(event);
    } else {
      hooks[event] = std::move(kept);
    }
  }
  // An empty "hooks" object that was there before stays, since nothing was removed from it.
  if (removed && hooks.empty()) settings.erase("hooks");
  return settings;
}

TextEdit json_edit(JsonMerge merge, bool install) {
  return [merge = std::move(merge), install](const std::optional<std::string>& before)
             -> std::expected<EditedText, std::string> {
    SettingsJson document = SettingsJson::object();
    if (before) {
      auto parsed = parse_settings(*before);
      // These problems read on from a subject, as in "is not JSON", so a space leads them; the
      // errors of a merge are clauses of their own and follow a colon.
      if (!parsed) return std::unexpected(" " + parsed.error());
      document = std::move(*parsed);
    }
    auto merged = merge(document);
    if (!merged) return std::unexpected(": " + merged.error());
    // An uninstall that leaves an empty object yields no text instead of "{}", and counts as a
    // change only when there was text before.
    if (!install && merged->empty()) return EditedText{std::nullopt, before.has_value()};
    // The flag compares parsed values, not text, so a file that differs from the dump only in its
    // indentation counts as unchanged.
    return EditedText{merged->dump(2) + "\n", *merged != document};
  };
}

std::expected<SettingsJson, std::string> with_mox_server(SettingsJson config) {
  if (auto shape = check_servers_shape(config); !shape) return std::unexpected(shape.error());
  auto& servers = config["mcpServers"];
  if (servers.is_null()) servers = SettingsJson::object();
  // An entry already named mox is kept whatever it holds, so the user's own version is not
  // overwritten.
  if (!servers.contains(kServerName)) servers[std::string(kServerName)] = mox_server();
  return config;
}

std::expected<SettingsJson, std::string> without_mox_server(SettingsJson config) {
  if (auto shape = check_servers_shape(config); !shape) return std::unexpected(shape.error());
  if (!config.contains("mcpServers")) return config;
  auto& servers = config["mcpServers"];
  // Only an entry equal to the one install writes is removed; one with an added "env", for
  // example, stays.
  if (servers.contains(kServerName) && servers[std::string(kServerName)] == mox_server()) {
    servers.erase(std::string(kServerName));
    if (servers.empty()) config.erase("mcpServers");
  }
  return config;
}

}  // namespace mox
