/*
 * Creates directories, appends to a file and replaces a file through the Win32 API. Both writing
 * functions return a reason as text when they fail, and close their handle on each path that
 * opened one. Replacement goes through a new file in the same directory, which is written, flushed
 * and closed before it is renamed over the target.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <random>

#include "platform/text_win32.hpp"

namespace fs = std::filesystem;

namespace mox::platform {

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

void create_private_file(const fs::path&) {}

std::optional<std::string> other_users_owner(const fs::path&) { return std::nullopt; }

void restrict_to_owner(const fs::path&) {}

// The handle has FILE_APPEND_DATA but not FILE_WRITE_DATA, so the system puts the text at the end
// of the file whatever other writers have added since the open.
std::expected<void, std::string> append_to_own_file(const fs::path& file, std::string_view text) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symlink or junction itself, which
  // the attribute check below then refuses.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(describe_system_error(::GetLastError()));
  std::string reason;
  BY_HANDLE_FILE_INFORMATION info{};
  // The type is asked of the open handle, not of the path, so the answer holds for the very object
  // that is written to.
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)) {
    reason = "it is not a regular file";
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link to a directory carries both attributes and is reported as a link.
    reason = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? "it is a symbolic link" : "it is not a regular file";
  } else {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      reason = describe_system_error(::GetLastError());
    } else if (written != text.size()) {
      reason = "only part of the text was written";
    }
  }
  ::CloseHandle(handle);
  if (!reason.empty()) return std::unexpected(std::move(reason));
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& file, std::string_view text, const fs::path&) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = file.parent_path() / (L"." + file.filename().wstring() + L".mox-" + std::to_wstring(random()));
    // CREATE_NEW fails on any name that is there, a link included.
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // Only a name that is taken is worth another random one; other errors end the attempt at
      // once.
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::unexpected(describe_system_error(::GetLastError()));
    }
    DWORD written = 0;
    const bool wrote = ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size() && ::FlushFileBuffers(handle);
    // Read before CloseHandle and DeleteFileW, which may overwrite the last error.
    const auto error = ::GetLastError();
    ::CloseHandle(handle);
    // The rename has to follow CloseHandle: the new file was opened with a share mode of 0, which
    // would refuse the move while the handle is open.
    if (wrote && ::MoveFileExW(name.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const auto failure = wrote ? ::GetLastError() : error;
    ::DeleteFileW(name.c_str());
    return std::unexpected(describe_system_error(failure));
  }
  return std::unexpected(std::string("cannot find a free name beside the file"));
}

}  // namespace mox::platform
