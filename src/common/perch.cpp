/*
 * Maps a perch id to its directory and judges from the files there whether the perch is online.
 * The functions that build a path from an id pass it through is_valid_perch_id first, so that it
 * names a single entry of the moxery directory.
 */
#include "common/perch.hpp"

#include "common/file_io.hpp"
#include "common/moxery.hpp"
#include "common/types.hpp"
#include "platform/process.hpp"

namespace mox {

bool is_valid_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // A NUL would end the name early at the system call and so name another
  // perch; it is refused with the separators.
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::optional<std::filesystem::path> perch_dir(std::string_view id) {
  // Tested before moxery_dir() is called, so a refused id creates no directory.
  if (!is_valid_perch_id(id)) return std::nullopt;
  return moxery_dir() / path_from_text(id);
}

std::optional<std::filesystem::path> ready_path(std::string_view id) {
  auto dir = perch_dir(id);
  if (!dir) return std::nullopt;
  return *dir / "ready";
}

bool is_process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

// Without a ready marker the perch is offline. With one, a missing pid counts as online, and a
// dead pid still does while the recorded parent lives.
bool perch_dir_is_online(const std::filesystem::path& dir) {
  if (!path_exists(dir / "ready")) return false;
  auto pid = read_perch_pid(dir);
  if (!pid) return true;
  if (is_process_alive(*pid)) return true;
  auto parent = read_parent_pid(dir);
  return parent && is_process_alive(*parent);
}

bool perch_is_online(std::string_view id) {
  if (!is_valid_perch_id(id)) return false;
  return perch_dir_is_online(*perch_dir(id));
}

void touch_has_messages(std::string_view id) {
  auto dir = perch_dir(id);
  if (!dir) return;
  write_file(*dir / ".has-messages", "");
}

}  // namespace mox
