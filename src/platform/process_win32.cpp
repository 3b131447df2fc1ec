#include "platform/process.hpp"

#include <string>

#include <windows.h>

namespace mox::platform {

// Any open handle proves the process object exists, even one that has ended
// but is still held open elsewhere. Id 0 is the idle process, never a perch's.
bool is_process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  CloseHandle(process);
  return true;
}

void terminate_process(std::uint32_t pid) {
  if (pid == 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return {};
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: the buffer was too small
  }
}

}  // namespace mox::platform
