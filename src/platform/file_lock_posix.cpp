/*
 * Holds an flock for as long as a FileLock object owns the open descriptor. take() opens the file,
 * hands the descriptor to the object and then polls for the lock until the limit has passed.
 * Moving passes the descriptor on and leaves -1 behind, so that one object closes it.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace mox::platform {

std::expected<FileLock, std::string> FileLock::take(const std::filesystem::path& file,
                                                    std::chrono::milliseconds limit) {
  const int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (opened < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
  // Kept above the standard streams: with standard output closed, the lowest
  // free descriptor is 1, and what the process prints would land in the lock.
  const int fd = opened > 2 ? opened : ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
  // Saved before close(), which may change errno. A failed duplication leaves fd at -1, which
  // differs from `opened`, so the original is closed in that case too.
  const int error = errno;
  if (fd != opened) ::close(opened);
  if (fd < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(error));
  // From here on the early returns close the descriptor through the destructor.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    // Checked after a failed try, so a limit of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("another holder keeps it"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace mox::platform
