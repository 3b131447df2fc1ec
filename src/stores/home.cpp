/*
 * Finds the home directory, creates it when missing and builds the paths inside it. resolve() is
 * the step that reads JARN_HOME; the layout methods then join fixed names to root_, and the
 * ensure_ methods pass those same paths to ensure_dir(). Failures to create a directory end in
 * fatal(), so a path returned by an ensure_ method existed when it was checked or made.
 */
#include "stores/home.hpp"

#include <array>
#include <optional>
#include <system_error>

#include "base/fatal.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/home_location.hpp"
#include "platform/path.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

constexpr std::string_view kMoxery = "moxery";
constexpr std::string_view kTracked = "psyches/tracked";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kSeed = "seed";
constexpr std::string_view kSessionCache = ".session-cache";
constexpr std::string_view kRegistry = ".registry";
// Made by other tools; the doctor reports them when missing.
constexpr std::array<std::string_view, 5> kExpectedDirs = {kMoxery, kTracked, "pulses", kStatus,
                                                           "logs_latest"};

// Creates `dir` with its parents, for its owner only, unless something
// already exists there.
fs::path ensure_dir(fs::path dir, const char* fatal_text) {
  // A path that cannot be examined counts as absent, so the creation is tried and a failure there
  // gives the message its cause.
  if (path_exists(dir)) return dir;
  if (auto ec = platform::create_private_directories(dir)) fatal(fatal_text, ec.message());
  return dir;
}

}  // namespace

Home Home::resolve(OtherUsersHome other) {
  auto root = [] {
    auto home = platform::get_env("JARN_HOME");
    // Read as unset, it would put the messages in another home.
    if (!home && home.error() == platform::EnvError::TooLong) {
      fatal("JARN_HOME cannot be used", std::string(platform::describe(home.error())));
    }
    // An empty value and the remaining read errors fall through to the default home.
    if (home && !home->empty()) return ensure_dir(path_from_text(*home), "Failed to create JARN_HOME directory");
    return ensure_dir(default_jarn_home(), "Failed to create jarn home directory");
  }();
  if (other == OtherUsersHome::Refuse) {
    // Asked only now, since the directory may have been created just above.
    if (auto owner = platform::other_users_owner(root)) {
      fatal("Refusing a jarn home that another user owns", path_to_text(root) + " belongs to " + *owner +
                                                                " (set JARN_HOME to a home of your own)");
    }
  }
  return Home(std::move(root));
}

fs::path Home::moxery() const { return root_ / path_from_text(kMoxery); }
// kTracked is the one layout name here with a separator; make_preferred() turns its '/' into '\'
// on Windows and changes nothing on POSIX systems.
fs::path Home::tracked() const { return root_ / path_from_text(kTracked).make_preferred(); }
fs::path Home::status() const { return root_ / path_from_text(kStatus); }
fs::path Home::seed() const { return tracked() / path_from_text(kSeed); }
fs::path Home::session_cache() const { return moxery() / path_from_text(kSessionCache); }
// Goes through registry_file() so that code holding only the moxery directory gets the same path.
fs::path Home::registry() const { return registry_file(moxery()); }

std::optional<PerchPaths> Home::perch(std::string_view id) const { return perch_paths(moxery(), id); }

fs::path Home::ensure_moxery() const { return ensure_dir(moxery(), "Failed to create moxery directory"); }
fs::path Home::ensure_tracked() const { return ensure_dir(tracked(), "Failed to create psyche directory"); }
fs::path Home::ensure_status() const { return ensure_dir(status(), "Failed to create status directory"); }

fs::path registry_file(const fs::path& moxery) { return moxery / path_from_text(kRegistry); }

// The span views a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> expected_home_dirs() { return kExpectedDirs; }

fs::path default_jarn_home() { return platform::default_home_location(); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Both tests are needed: a status of type unknown, meaning the file is there but its attributes
  // cannot be read, passes fs::exists() even though `ec` is set.
  return !ec && fs::exists(status);
}

std::string path_to_text(const fs::path& path) { return platform::path_to_text(path); }

}  // namespace mox
