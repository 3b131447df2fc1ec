/*
 * Looks up and kills processes by id, asking sysctl on macOS and reading /proc elsewhere. Ids go
 * through signallable() before they reach kill, sysctl or a /proc path, so 0 and values above
 * INT_MAX are answered without a system call. Nothing is cached: each answer is a snapshot, and
 * the process may end right after it.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

// NUL-separated strings, as the system hands out argument vectors.
std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> words;
  // A NUL ends a word rather than separating two, so "a\0\0b\0" gives "a", "" and "b" with no
  // empty word at the end. A tail without a NUL is kept as the last word.
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    words.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return words;
}

#if defined(__APPLE__)

// KERN_PROCARGS2: the argument count, the executable path, padding, then the
// arguments, each ended by a NUL.
std::vector<std::string> system_command_line(std::uint32_t pid) {
  int query[] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  std::string buffer(256 * 1024, '\0');
  size_t size = buffer.size();
  // On success sysctl lowers size to the bytes it filled in; fewer than an int cannot hold the
  // argument count.
  if (::sysctl(query, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  int count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  std::string_view rest(buffer.data() + sizeof count, size - sizeof count);
  auto path_end = rest.find('\0');
  if (path_end == std::string_view::npos) return {};
  rest.remove_prefix(path_end);
  // The padding varies in length, so the whole run of NULs is skipped. If nothing else follows,
  // find_first_not_of gives npos and min() turns that into the full length.
  rest.remove_prefix(std::min(rest.find_first_not_of('\0'), rest.size()));
  auto words = split_at_nul(rest);
  // The environment follows the arguments in the same buffer. With count 2, "ls", "-l", "HOME=/"
  // is cut to the first two.
  if (words.size() > static_cast<std::size_t>(count)) words.resize(static_cast<std::size_t>(count));
  return words;
}

#else

std::optional<std::string> proc_file(std::uint32_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end of the stream, because /proc files report a size of 0.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content;
}

std::vector<std::string> system_command_line(std::uint32_t pid) {
  auto bytes = proc_file(pid, "cmdline");
  if (!bytes) return {};
  return split_at_nul(*bytes);
}

#endif

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  if (!signallable(pid)) return false;
  // Signal 0 delivers nothing; kill() only checks that the target exists and may be signalled.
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
  // For an id that no process has, sysctl can succeed and return no data, hence the check on size.
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  auto info = process_info(pid);
  if (!info || info->kp_eproc.e_ppid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(info->kp_eproc.e_ppid);
}

bool is_process_id(std::uint32_t) { return true; }

std::uint32_t current_thread_id() {
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return static_cast<std::uint32_t>(id);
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
  // A file that could not be opened fails the first getline, so a missing process ends in nullopt.
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream value(line.substr(key.size()));
    std::uint32_t number = 0;
    // Extraction skips the tab after the key and stops at the next blank: "Uid:\t1000\t1001" gives
    // 1000.
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A process started by the kernel shows parent 0, which is no process.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  auto parent = status_field(pid, "PPid:");
  if (parent && *parent == 0) return std::nullopt;
  return parent;
}

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::gettid()); }

bool is_process_id(std::uint32_t pid) {
  auto group = status_field(pid, "Tgid:");
  // Tgid is the id of the process a thread belongs to. For thread 1203 of process 1200 it is 1200,
  // so 1203 gives false and 1200 true.
  return !group || *group == pid;
}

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
  // A nonzero result means the path does not fit in the buffer; the caller then gets an empty
  // path.
  if (_NSGetExecutablePath(buffer, &size) == 0) return std::filesystem::path(buffer);
  return {};
#else
  std::error_code ec;
  // With ec passed, a failure yields an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

std::vector<std::string> process_command_line(std::uint32_t pid) {
  if (!signallable(pid)) return {};
  return system_command_line(pid);
}

}  // namespace mox::platform
