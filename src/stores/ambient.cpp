/*
 * Shorthands that resolve the home anew on each call, so callers need not carry a Home around.
 * Those taking an id go through perch_dir(), which checks it before it becomes part of a path.
 */
#include "stores/ambient.hpp"

#include "base/utf8.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace mox {

namespace fs = std::filesystem;

fs::path jarn_home() { return Home::resolve().root(); }
fs::path moxery_dir() { return Home::resolve().ensure_moxery(); }
fs::path psyche_tracked_dir() { return Home::resolve().ensure_tracked(); }
fs::path status_dir() { return Home::resolve().ensure_status(); }

fs::path seed_dir() {
  auto home = Home::resolve();
  // Called for its effect; the path returned comes from seed().
  home.ensure_tracked();
  return home.seed();
}

fs::path session_cache_path() {
  auto home = Home::resolve();
  home.ensure_moxery();
  return home.session_cache();
}

std::optional<fs::path> perch_dir(std::string_view id) {
  // An invalid id ends here, before moxery_dir() is called.
  if (!is_valid_perch_id(id)) return std::nullopt;
  return moxery_dir() / path_from_text(id);
}

std::optional<fs::path> ready_path(std::string_view id) {
  auto dir = perch_dir(id);
  if (!dir) return std::nullopt;
  return PerchPaths::in(*dir).ready;
}

bool perch_is_online(std::string_view id) {
  auto dir = perch_dir(id);
  // An invalid id counts as offline.
  return dir && perch_dir_is_online(*dir);
}

void touch_has_messages(std::string_view id) {
  // An invalid id is ignored without a report to the caller.
  if (auto dir = perch_dir(id)) touch_has_messages(PerchPaths::in(*dir));
}

TrackedStatus tracked_status() { return tracked_status(Home::resolve()); }

}  // namespace mox
