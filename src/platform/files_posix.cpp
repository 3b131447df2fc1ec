#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <string>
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

std::optional<std::string> other_users_owner(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return std::nullopt;
  return "uid " + std::to_string(info.st_uid);
}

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

// Writes all of `text` to `fd`; the error number, or 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Gives the file `fd` the owner and permissions of `like` when it exists,
// else the owner of `dir` and the permissions the umask leaves of 0666.
std::string take_owner_and_mode(int fd, const fs::path& like, const fs::path& dir) {
  struct stat old{};
  mode_t mode = 0;
  if (::stat(like.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT || ::stat(dir.c_str(), &old) != 0) {
    return "cannot read the owner of " + like.string() + ": " + std::strerror(errno);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  struct stat fresh{};
  if (::fstat(fd, &fresh) != 0) return std::strerror(errno);
  if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return "cannot give " + like.string() + " its owner: " + std::strerror(errno);
  }
  if (::fchmod(fd, mode) != 0) return std::strerror(errno);
  return {};
}

// A new file beside `file`, of a fresh name, with `text`, the owner and mode
// of `like`, and on disk; its name, or the error.
std::expected<fs::path, std::string> new_file_beside(const fs::path& file, std::string_view text,
                                                     const fs::path& like) {
  // mkostemp creates with O_CREAT|O_EXCL: a planted name, a symlink above
  // all, makes it try another.
  std::string name = (file.parent_path() / ("." + file.filename().string() + ".mox-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot create a file beside " + file.string() + ": " + std::strerror(errno));
  std::string failure = take_owner_and_mode(fd, like, file.parent_path());
  if (failure.empty()) {
    if (const int error = write_all(fd, text); error != 0) failure = std::strerror(error);
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (failure.empty()) return fs::path(name);
  ::unlink(name.c_str());
  return std::unexpected(std::move(failure));
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& file, std::string_view text, const fs::path& like) {
  auto fresh = new_file_beside(file, text, like);
  if (!fresh) return std::unexpected(fresh.error());
  if (::rename(fresh->c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh->c_str());
    return std::unexpected("cannot replace " + file.string() + ": " + std::strerror(error));
  }
  return {};
}

std::expected<void, std::string> append_to_own_file(const fs::path& file, std::string_view text) {
  const int fd = open_for_append(file);
  if (fd < 0) return std::unexpected(open_failure(errno));
  auto reason = check_and_write(fd, text);
  ::close(fd);
  if (!reason.empty()) return std::unexpected(std::move(reason));
  return {};
}

}  // namespace mox::platform
