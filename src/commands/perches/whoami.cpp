#include "commands/perches/whoami.hpp"

#include "platform/env.hpp"

namespace mox {

std::expected<WhoamiOutcome, std::string> whoami() {
  auto id = platform::get_env("MOX");
  if (!id) return std::unexpected("MOX is not set: " + std::string(platform::describe(id.error())));
  // An empty MOX is present, but it names no perch, so it is no identity.
  if (id->empty()) return std::unexpected(std::string("MOX is set but empty"));
  return WhoamiOutcome{*id, platform::get_env("LIVE").has_value()};
}

std::optional<std::string> caller_perch(const std::optional<std::string>& given) {
  if (given) return given;
  if (auto env = platform::get_env("MOX"); env && !env->empty()) return *env;
  return std::nullopt;
}

}  // namespace mox
