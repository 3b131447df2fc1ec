#include "stores/perch.hpp"

#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch_record.hpp"

namespace mox {

bool is_process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

bool perch_dir_is_online(const std::filesystem::path& dir) {
  if (!path_exists(PerchPaths::in(dir).ready)) return false;
  auto pid = read_perch_pid(dir);
  if (!pid) return true;
  if (is_process_alive(*pid)) return true;
  auto parent = read_parent_pid(dir);
  return parent && is_process_alive(*parent);
}

void touch_has_messages(const PerchPaths& perch) { write_file(perch.has_messages, ""); }

}  // namespace mox
