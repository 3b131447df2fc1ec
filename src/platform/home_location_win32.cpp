/*
 * Builds the default path from LOCALAPPDATA, or from USERPROFILE when the former is empty or
 * get_env() refuses it; reading the second value relies on fatal() not returning.
 */
#include "platform/home_location.hpp"

#include <string>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace mox::platform {

std::filesystem::path default_home_location() {
  auto local = get_env("LOCALAPPDATA");
  if (local && !local->empty()) return path_from_text(*local) / "jarn";
  auto profile = get_env("USERPROFILE");
  if (!profile) fatal("LOCALAPPDATA or USERPROFILE must be set on Windows", std::string(describe(profile.error())));
  return path_from_text(*profile) / "AppData" / "Local" / "jarn";
}

}  // namespace mox::platform
