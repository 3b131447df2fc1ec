#include "platform/process.hpp"

#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/text_win32.hpp"

namespace mox::platform {
namespace {

// The snapshot entry of process `pid`: its parent's id and its file name.
std::optional<PROCESSENTRY32W> process_entry(std::uint32_t pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<PROCESSENTRY32W> found;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      found = entry;
      break;
    }
  }
  CloseHandle(snapshot);
  return found;
}

// The layout NtQueryInformationProcess fills for ProcessCommandLineInformation
// (class 60, Windows 8.1 and later): a UNICODE_STRING followed by its text.
struct CommandLineString {
  USHORT length;  // in bytes
  USHORT maximum_length;
  PWSTR buffer;
};
constexpr ULONG kProcessCommandLineInformation = 60;
using QueryInformation = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The command line as the process was given it, or nothing where the system
// (an older Windows, or Wine) does not hand it out.
std::optional<std::wstring> command_line_text(std::uint32_t pid) {
  auto query = reinterpret_cast<QueryInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::wstring buffer(16 * 1024, L'\0');
  ULONG size = 0;
  const LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size() * sizeof(wchar_t)), &size);
  CloseHandle(process);
  if (status < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const CommandLineString*>(buffer.data());
  return std::wstring(text->buffer, text->length / sizeof(wchar_t));
}

std::vector<std::string> split_command_line(const std::wstring& text) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(text.c_str(), &count);
  if (words == nullptr) return {};
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(lossy_from_wide(words[i]));
  LocalFree(words);
  return result;
}

}  // namespace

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

// A thread's id is no process id to OpenProcess.
bool is_process_id(std::uint32_t) { return true; }

std::uint32_t current_thread_id() { return ::GetCurrentThreadId(); }

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto entry = process_entry(pid);
  if (!entry || entry->th32ParentProcessID == 0) return std::nullopt;
  return entry->th32ParentProcessID;
}

std::vector<std::string> process_command_line(std::uint32_t pid) {
  if (pid == 0) return {};
  if (auto text = command_line_text(pid); text && !text->empty()) {
    if (auto words = split_command_line(*text); !words.empty()) return words;
  }
  auto entry = process_entry(pid);
  if (!entry) return {};
  return {lossy_from_wide(entry->szExeFile)};
}

}  // namespace mox::platform
