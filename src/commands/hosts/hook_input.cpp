/*
 * Turns the host's raw text into a HookInput in stages: length, JSON syntax, top-level object,
 * then one field after another, and the first failure returns its sentence. The text fields share
 * a helper that keeps "absent" apart from "wrong type", and a field that is absent keeps the
 * default of HookInput, except session_id, which must be there.
 */
#include "commands/hosts/hook_input.hpp"

#include <nlohmann/json.hpp>

namespace mox {
namespace {

// Absent and null both succeed with an empty optional; another type, such as 5 for "cwd", is an
// error. Callers therefore test the outer expected first and the optional inside it second.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string("the hook input's ") + key + " is not a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<HookInput, std::string> parse_hook_input(std::string_view text) {
  if (text.size() > kMaxHookInputBytes) {
    return std::unexpected(std::string("the hook input is longer than 16 MiB; it was not read"));
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before the value is used.
  nlohmann::json input = nlohmann::json::parse(text, nullptr, false);
  if (input.is_discarded()) {
    return std::unexpected(text.empty() ? std::string("the hook input is empty (expected a JSON object)")
                                        : std::string("the hook input is not JSON"));
  }
  if (!input.is_object()) return std::unexpected(std::string("the hook input is not a JSON object"));

  HookInput hook;
  auto session = optional_text(input, "session_id");
  if (!session) return std::unexpected(session.error());
  // The missing case is tested first, since the inner optional may be dereferenced only when it
  // holds a text.
  if (!*session || (*session)->empty()) return std::unexpected(std::string("the hook input has no session_id"));
  hook.session_id = std::move(**session);

  auto cwd = optional_text(input, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  hook.cwd = std::move(*cwd);
  auto source = optional_text(input, "source");
  if (!source) return std::unexpected(source.error());
  hook.source = std::move(*source);
  auto agent = optional_text(input, "agent_id");
  if (!agent) return std::unexpected(agent.error());
  hook.agent_id = std::move(*agent);
  auto event = optional_text(input, "hook_event_name");
  if (!event) return std::unexpected(event.error());
  hook.hook_event_name = std::move(*event);

  if (auto active = input.find("stop_hook_active"); active != input.end() && !active->is_null()) {
    if (!active->is_boolean()) return std::unexpected(std::string("the hook input's stop_hook_active is not true or false"));
    hook.stop_hook_active = active->get<bool>();
  }
  return hook;
}

}  // namespace mox
