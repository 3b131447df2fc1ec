#include "platform/process.hpp"

#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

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

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using ProcessHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, kept in `storage`; null when unknown.
PSID token_user(HANDLE process, std::vector<unsigned char>& storage) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return nullptr;
  ProcessHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  storage.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, storage.data(), size, &size)) return nullptr;
  return reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid;
}

}  // namespace

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  ProcessHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    snapshot.release();
    return std::nullopt;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

std::optional<bool> process_is_own_user(std::uint32_t pid) {
  if (pid == GetCurrentProcessId()) return true;
  ProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::vector<unsigned char> theirs, ours;
  PSID their_user = token_user(process.get(), theirs);
  PSID our_user = token_user(GetCurrentProcess(), ours);
  if (their_user == nullptr || our_user == nullptr) return std::nullopt;
  return EqualSid(their_user, our_user) != FALSE;
}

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
