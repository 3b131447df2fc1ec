// An exclusive advisory lock on a file of its own, between processes: it
// orders those who take it and holds up nobody else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mox::platform {

class FileLock {
 public:
  // Takes the lock of `file`, created (owner-only) when missing, waiting up
  // to `limit` while another holder keeps it; the error then says so. POSIX:
  // flock on a file opened without following a final symlink; Windows:
  // LockFileEx. The lock goes with the object, or with its process.
  static std::expected<FileLock, std::string> take(const std::filesystem::path& file,
                                                   std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor, or a HANDLE; -1 when moved from
};

}  // namespace mox::platform
