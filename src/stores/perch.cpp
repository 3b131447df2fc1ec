#include "stores/perch.hpp"

#include <chrono>
#include <system_error>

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

namespace {

std::optional<std::int64_t> modified_at(const std::filesystem::path& file) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // A file's time may lie before 1970, which is no fault of the clock's.
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

void mark_seen(const PerchPaths& perch) {
  // Creating or truncating does not set the time on every system when the
  // file is already empty, so it is set explicitly.
  if (!write_file(perch.last_seen, "")) return;
  std::error_code ec;
  std::filesystem::last_write_time(perch.last_seen, std::filesystem::file_time_type::clock::now(), ec);
}

std::optional<std::int64_t> last_seen(const PerchPaths& perch) {
  if (auto seen = modified_at(perch.last_seen)) return seen;
  return modified_at(perch.info);
}

}  // namespace mox
