#include "stores/perch.hpp"

#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch_record.hpp"

namespace mox {

bool is_process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

bool perch_dir_is_online(const std::filesystem::path& dir) { return perch_is_online(PerchPaths::in(dir)); }

bool perch_is_online(const PerchPaths& perch) {
  if (!path_exists(perch.ready)) return false;
  auto pid = read_perch_pid(perch.dir);
  if (!pid) return true;
  if (is_process_alive(*pid)) return true;
  auto parent = read_parent_pid(perch.dir);
  return parent && is_process_alive(*parent);
}

void touch_has_messages(const PerchPaths& perch) { write_file(perch.has_messages, ""); }

}  // namespace mox
