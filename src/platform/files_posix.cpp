#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mox::platform {

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_directories(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  // Another process may have made it a moment ago.
  if (error == EEXIST && fs::is_directory(dir, ec)) return {};
  return {error, std::system_category()};
}

void create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void restrict_to_owner(const fs::path& file) { ::chmod(file.c_str(), 0600); }

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The open of append_to_own_file: the file there, else a new one. O_EXCL
// fails on a dangling symlink too (EEXIST); the second look then meets the
// link (ELOOP), or the file that another process made a moment ago.
int open_for_append(const fs::path& file) {
  int fd = ::open(file.c_str(), kAppendFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(file.c_str(), kAppendFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  return ::open(file.c_str(), kAppendFlags);
}

std::string open_failure(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  // ENXIO: a FIFO that nobody reads; EISDIR: a directory.
  if (error == ENXIO || error == EISDIR) return "it is not a regular file";
  return std::strerror(error);
}

// Why `fd` may not take `text`, after the write when it may; empty on success.
std::string check_and_write(int fd, std::string_view text) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::getuid()) return "it belongs to another user";
  const auto written = ::write(fd, text.data(), text.size());
  if (written < 0) return std::strerror(errno);
  if (static_cast<std::size_t>(written) != text.size()) return "only part of the text was written";
  return {};
}

}  // namespace

std::expected<void, std::string> append_to_own_file(const fs::path& file, std::string_view text) {
  const int fd = open_for_append(file);
  if (fd < 0) return std::unexpected(open_failure(errno));
  auto reason = check_and_write(fd, text);
  ::close(fd);
  if (!reason.empty()) return std::unexpected(std::move(reason));
  return {};
}

}  // namespace mox::platform
