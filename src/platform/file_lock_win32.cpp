/*
 * Holds a LockFileEx lock for as long as a FileLock object owns the open handle. take() opens or
 * creates the file, hands the handle to the object and then retries every 10 ms until the lock is
 * granted or the limit has passed. Moving leaves -1 behind, which the destructor and the move
 * assignment take as nothing to close.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include <thread>

#include "platform/text_win32.hpp"

namespace mox::platform {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::expected<FileLock, std::string> FileLock::take(const std::filesystem::path& file,
                                                    std::chrono::milliseconds limit) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(describe_system_error(::GetLastError()));
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    OVERLAPPED at{};
    // Locks one byte at offset 0, which works on an empty file too, since a locked range may lie
    // past the end. Returning `lock` moves it into the result, so the local object's destructor
    // closes nothing.
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return lock;
    const auto error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION) return std::unexpected(describe_system_error(error));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("another holder keeps it"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));  // closing releases the lock
}

}  // namespace mox::platform
