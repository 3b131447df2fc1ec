#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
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
