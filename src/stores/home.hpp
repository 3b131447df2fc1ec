// The jarn home directory and its layout.
//
// A command resolves its Home once, at its entry, and passes it down: every
// path below is then built from that one value without reading the
// environment again. Nothing outlives the command, so the next one resolves
// afresh. Each directory is created by the operation that needs it, when it
// needs it (stores/ambient.hpp keeps the older one-call forms).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"  // path_from_text, which names the paths of perches
#include "stores/perch_paths.hpp"

namespace mox {

// Whether Home::resolve() takes a home that another user owns. Every
// command refuses one; only the doctor's report, which changes nothing,
// looks at it in order to say so.
enum class OtherUsersHome { Refuse, Inspect };

class Home {
 public:
  // The home: JARN_HOME when set (present, Unicode, not empty), else
  // default_jarn_home(). Created with its parents when missing; throws
  // FatalError ("Failed to create JARN_HOME directory" or "Failed to create
  // jarn home directory") when that fails, and "Refusing a jarn home that
  // another user owns" for one (platform::other_users_owner) unless `other`
  // is Inspect.
  static Home resolve(OtherUsersHome other = OtherUsersHome::Refuse);

  // The home at `root`, taken as it is: nothing is read or created.
  explicit Home(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The layout; these touch no file.
  std::filesystem::path moxery() const;         // moxery, the directory of perches
  std::filesystem::path tracked() const;        // psyches/tracked
  std::filesystem::path status() const;         // status, the wrapper pid files
  std::filesystem::path seed() const;           // psyches/tracked/seed
  std::filesystem::path session_cache() const;  // moxery/.session-cache
  std::filesystem::path registry() const;       // moxery/.registry, the agent registry

  // The paths of perch `id` in moxery(), or nullopt for an invalid id.
  std::optional<PerchPaths> perch(std::string_view id) const;

  // Each creates its directory with every missing parent unless something
  // exists there, and returns it; throws FatalError "Failed to create moxery
  // directory", "... psyche directory", "... status directory".
  std::filesystem::path ensure_moxery() const;
  std::filesystem::path ensure_tracked() const;
  std::filesystem::path ensure_status() const;

 private:
  std::filesystem::path root_;
};

// The agent registry's file in the directory `moxery`.
std::filesystem::path registry_file(const std::filesystem::path& moxery);

// The sub-directories of a home the doctor's layout check expects, in its
// order, as paths relative to the home written with '/'.
std::span<const std::string_view> expected_home_dirs();

// Where the home is when JARN_HOME is not set: the system's rule
// (platform/home_location.hpp). Touches no file; throws FatalError when the
// environment names no place at all.
std::filesystem::path default_jarn_home();

// The rule "exists": the metadata of the path can be obtained, following
// links. Any failure (absent, access denied, dangling link) is absence.
bool path_exists(const std::filesystem::path& path);

// The path as UTF-8 text, with U+FFFD for what cannot be represented.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace mox
