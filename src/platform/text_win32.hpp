// Text at the edge of the Windows API: the system speaks UTF-16 (with
// unpaired surrogates allowed) and numbers its errors; the library speaks
// UTF-8. Used by the *_win32.cpp files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mox::platform {

// `wide` as UTF-8, every unpaired surrogate as U+FFFD.
std::string lossy_from_wide(std::wstring_view wide);

// `wide` as UTF-8, or nothing when it holds an unpaired surrogate.
std::optional<std::string> from_wide(std::wstring_view wide);

// UTF-8 `text` as UTF-16, every invalid sequence as U+FFFD.
std::wstring to_wide(std::string_view text);

// The system's description of error `code` (GetLastError, WSAGetLastError),
// as one line of UTF-8.
std::string describe_system_error(unsigned long code);

}  // namespace mox::platform
