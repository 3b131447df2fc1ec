/*
 * Builds the default path from XDG_DATA_HOME, or from HOME when the former is empty or get_env()
 * refuses it.
 */
#include "platform/home_location.hpp"

#include <string>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace mox::platform {

std::filesystem::path default_home_location() {
  auto xdg = get_env("XDG_DATA_HOME");
  if (xdg && !xdg->empty()) return path_from_text(*xdg) / "jarn";
  auto home = get_env("HOME");
  if (!home || home->empty()) {
    // A HOME that is present but empty carries no EnvError to describe, so its reason is worded
    // here.
    auto reason = home ? std::string_view("environment variable was empty") : describe(home.error());
    fatal("LOCALAPPDATA, USERPROFILE or HOME must be set", std::string(reason));
  }
  return path_from_text(*home) / ".local" / "share" / "jarn";
}

}  // namespace mox::platform
