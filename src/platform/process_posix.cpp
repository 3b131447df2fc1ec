#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

namespace mox::platform {
namespace {

// kill() with 0 or a negative id signals a whole process group, so only ids
// from 1 to INT_MAX ever reach it.
bool signallable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  if (!signallable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
}

void terminate_process(std::uint32_t pid) {
  if (signallable(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

#if defined(__APPLE__)

namespace {

std::optional<kinfo_proc> process_info(std::uint32_t pid) {
  if (!signallable(pid)) return std::nullopt;
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  auto info = process_info(pid);
  if (!info) return std::nullopt;
  return static_cast<std::uint32_t>(info->kp_eproc.e_ppid);
}

std::optional<bool> process_is_own_user(std::uint32_t pid) {
  auto info = process_info(pid);
  if (!info) return std::nullopt;
  return info->kp_eproc.e_pcred.p_ruid == ::getuid();
}

#else

namespace {

// The value of the first field of /proc/<pid>/status named `key`.
std::optional<std::uint32_t> status_field(std::uint32_t pid, std::string_view key) {
  if (!signallable(pid)) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream value(line.substr(key.size()));
    std::uint32_t number = 0;
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) { return status_field(pid, "PPid:"); }

std::optional<bool> process_is_own_user(std::uint32_t pid) {
  auto uid = status_field(pid, "Uid:");  // the first of its four is the real uid
  if (!uid) return std::nullopt;
  return *uid == ::getuid();
}

#endif

std::filesystem::path current_executable() {
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) return std::filesystem::path(buffer);
  return {};
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace mox::platform
