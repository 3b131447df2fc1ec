/*
 * Watches a directory with overlapped reads that finish when something in it changes. open()
 * starts the first read; wait() waits for it to finish, checks its entries and starts another when
 * they name only other files. A read still pending when a wait times out is left running for the
 * next wait to take up. The system writes into the Impl meanwhile, so it lives on the heap and
 * stays put when the DirectoryWatch is moved.
 */
#include "platform/watch.hpp"

#include <algorithm>

#include <windows.h>

#include "platform/text_win32.hpp"

namespace mox::platform {

// One overlapped ReadDirectoryChangesW at a time on the directory, its
// completion signalled by an event that wait() waits on.
struct DirectoryWatch::Impl {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  alignas(DWORD) char buffer[16 * 1024];
  std::vector<std::wstring> names;
  // True while the system may still write to buffer and overlapped; neither may be touched or
  // freed until the read has ended.
  bool reading = false;

  ~Impl() {
    if (reading) {
      // Cancelling only asks for an end; the blocking call below waits for it, and needs both
      // handles still open.
      CancelIoEx(dir, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(dir, &overlapped, &ignored, TRUE);  // the buffer must outlive the read
    }
    if (event != nullptr) CloseHandle(event);
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  }

  bool start_read() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    // FILE_NAME reports creations, renames and removals alike; matches() drops the removals.
    constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    reading = ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, kChanges, nullptr, &overlapped, nullptr) != 0;
    return reading;
  }

  // The finished read's entries: whether one names a watched file. An empty
  // read means the system's buffer overflowed and changes were lost.
  bool matches(DWORD size) const {
    if (size == 0) return true;
    for (DWORD at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
      // The name has no terminating NUL and its length is in bytes: 10 bytes are 5 characters.
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      const bool written = entry->Action != FILE_ACTION_REMOVED && entry->Action != FILE_ACTION_RENAMED_OLD_NAME;
      if (written && std::find(names.begin(), names.end(), name) != names.end()) return true;
      if (entry->NextEntryOffset == 0) return false;
      // The offset counts from the current entry, not from the start of the buffer.
      at += entry->NextEntryOffset;
    }
  }

  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // No read is pending after a wait that returned true. The system goes on recording changes
      // for the open handle, and this read collects them.
      if (!reading && !start_read()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With no time left the timeout is 0, which still notices a read that has already finished.
      const DWORD timeout = left.count() <= 0 ? 0 : static_cast<DWORD>(left.count() + 1);
      if (WaitForSingleObject(event, timeout) != WAIT_OBJECT_0) return false;
      DWORD size = 0;
      const bool done = GetOverlappedResult(dir, &overlapped, &size, FALSE) != 0;
      reading = false;
      // A failed read counts as a change, since what it would have reported is unknown.
      if (!done || matches(size)) return true;
    }
  }
};

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir,
                                                                std::vector<std::string> names) {
  auto impl = std::make_unique<Impl>();
  for (const auto& name : names) impl->names.push_back(to_wide(name));
  // BACKUP_SEMANTICS is required to open a directory at all, and the share flags let others go on
  // writing, renaming and deleting.
  impl->dir = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (impl->dir == INVALID_HANDLE_VALUE) return std::unexpected(describe_system_error(GetLastError()));
  // A manual-reset event: starting a read clears it and the read's completion sets it.
  impl->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->event == nullptr) return std::unexpected(describe_system_error(GetLastError()));
  // The first read starts now, so changes from here on are kept for wait().
  if (!impl->start_read()) return std::unexpected(describe_system_error(GetLastError()));
  return DirectoryWatch(std::move(impl));
}

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&&) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::wait(std::chrono::milliseconds limit) { return impl_->wait(limit); }

}  // namespace mox::platform
