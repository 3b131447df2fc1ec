#include "platform/env.hpp"

#include <cstdlib>
#include <string>

#include <windows.h>

#include "platform/text_win32.hpp"

namespace mox::platform {

std::string_view describe(EnvError e) {
  switch (e) {
    case EnvError::NotPresent: return "environment variable not found";
    case EnvError::NotUnicode: return "environment variable was not valid unicode";
    case EnvError::TooLong: return "environment variable is longer than 64 KiB";
  }
  return "";
}

// The process environment is read as the system holds it, in UTF-16; the
// system matches names without regard to case.
std::expected<std::string, EnvError> get_env(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  std::wstring value(128, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      // Zero is also the length of a variable that is present but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvError::NotPresent);
      value.clear();
      break;
    }
    if (size < value.size()) {
      value.resize(size);
      break;
    }
    // Too small: `size` counts the terminating NUL as well. Each UTF-16 unit
    // is at least one byte of UTF-8, so a longer value is refused unread.
    if (size > kMaxEnvValueBytes + 1) return std::unexpected(EnvError::TooLong);
    value.resize(size);
  }
  auto text = from_wide(value);
  if (!text) return std::unexpected(EnvError::NotUnicode);
  if (text->size() > kMaxEnvValueBytes) return std::unexpected(EnvError::TooLong);
  return *text;
}

// The C runtime keeps a copy of the environment of its own; both are changed
// so that getenv() and child processes see the same thing. The system's copy
// goes last because the runtime drops a variable set to the empty string and
// passes that on to the system.
void set_env(std::string_view name, std::string_view value) {
  std::wstring wide_name = to_wide(name);
  std::wstring wide_value = to_wide(value);
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void unset_env(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  _wputenv_s(wide_name.c_str(), L"");
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

bool is_windows() { return true; }

}  // namespace mox::platform
