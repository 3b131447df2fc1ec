/*
 * Works out from environment variables where the jarn home is and builds the paths beneath it,
 * creating directories on the way. The sub-directory functions go through jarn_home(), which takes
 * JARN_HOME or else the default, and then through ensure_dir, which creates what is missing. A
 * home that cannot be determined or a directory that cannot be created ends in fatal(), so callers
 * get a path or an exception.
 */
#include "common/moxery.hpp"

#include <optional>
#include <system_error>

#include "common/fatal.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// A variable that is present, valid Unicode and not empty.
std::optional<std::string> nonempty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// Creates `dir` with its parents, for its owner only, unless something
// already exists there.
fs::path ensure_dir(fs::path dir, const char* fatal_text) {
  // Whatever exists is accepted as it is, and its permissions are not changed.
  if (path_exists(dir)) return dir;
  if (auto ec = platform::create_private_directories(dir)) fatal(fatal_text, ec.message());
  return dir;
}

// Beyond Windows, where LOCALAPPDATA and USERPROFILE are rarely set, the XDG
// data directory and then HOME take their place.
fs::path default_home_elsewhere() {
  // XDG_DATA_HOME=/data gives /data/jarn.
  if (auto xdg = nonempty_env("XDG_DATA_HOME")) return path_from_text(*xdg) / "jarn";
  auto home = platform::get_env("HOME");
  if (!home || home->empty()) {
    // An empty HOME carries no error to describe, so its reason is spelled out here; error() may
    // be read only when the lookup failed.
    auto reason = home ? std::string_view("environment variable was empty") : platform::describe(home.error());
    fatal("LOCALAPPDATA, USERPROFILE or HOME must be set", std::string(reason));
  }
  return path_from_text(*home) / ".local" / "share" / "jarn";
}

}  // namespace

fs::path default_jarn_home() {
  // The Windows variables win wherever they are set, even on another system.
  if (auto local = nonempty_env("LOCALAPPDATA")) return path_from_text(*local) / "jarn";
  auto profile = platform::get_env("USERPROFILE");
  if (profile) return path_from_text(*profile) / "AppData" / "Local" / "jarn";
  if (platform::is_windows()) {
    fatal("LOCALAPPDATA or USERPROFILE must be set on Windows",
          std::string(platform::describe(profile.error())));
  }
  return default_home_elsewhere();
}

fs::path jarn_home() {
  // JARN_HOME is the home itself: no "jarn" is appended, unlike the defaults.
  if (auto home = nonempty_env("JARN_HOME")) {
    return ensure_dir(path_from_text(*home), "Failed to create JARN_HOME directory");
  }
  return ensure_dir(default_jarn_home(), "Failed to create jarn home directory");
}

fs::path moxery_dir() {
  return ensure_dir(jarn_home() / "moxery", "Failed to create moxery directory");
}

fs::path psyche_tracked_dir() {
  return ensure_dir(jarn_home() / "psyches" / "tracked", "Failed to create psyche directory");
}

fs::path status_dir() {
  return ensure_dir(jarn_home() / "status", "Failed to create status directory");
}

// The call still creates the parent, psyches/tracked.
fs::path seed_dir() { return psyche_tracked_dir() / "seed"; }

fs::path session_cache_path() { return moxery_dir() / ".session-cache"; }

bool path_exists(const fs::path& path) {
  // The error_code overload keeps a failed lookup from throwing.
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::string path_to_text(const fs::path& path) { return platform::path_to_text(path); }

fs::path path_from_text(std::string_view text) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace mox
