/*
 * Converts text between the UTF-16 of the Windows API and UTF-8, and turns system error codes into
 * readable lines. Both directions call the system's converter twice, first for the length and then
 * to fill a string of that size. The strict conversion looks for unpaired surrogates and then
 * hands over to the lossy one, which the error descriptions use too.
 */
#include "platform/text_win32.hpp"

#include <climits>

#include <windows.h>

namespace mox::platform {
namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool has_unpaired_surrogate(std::wstring_view wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // A valid pair is stepped over as one, so D83D DE00 passes, while DE00 D83D or a D83D at the
    // very end is reported.
    if (is_high_surrogate(wide[i]) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
      ++i;
    } else if (is_high_surrogate(wide[i]) || is_low_surrogate(wide[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Without WC_ERR_INVALID_CHARS the conversion writes U+FFFD for each unpaired
// surrogate instead of failing. Lengths are passed explicitly, so embedded
// NULs pass through; texts beyond INT_MAX units are not expected here.
std::string lossy_from_wide(std::wstring_view wide) {
  // Empty input, input too long for an int and a failed conversion all give an empty string.
  if (wide.empty() || wide.size() > INT_MAX) return {};
  int units = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, text.data(), size, nullptr, nullptr);
  return text;
}

std::optional<std::string> from_wide(std::wstring_view wide) {
  if (has_unpaired_surrogate(wide)) return std::nullopt;
  return lossy_from_wide(wide);
}

std::wstring to_wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int bytes = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, wide.data(), size);
  return wide;
}

std::string describe_system_error(unsigned long code) {
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS a message holding %1 would ask for arguments that are not passed.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // The system allocates the text and stores its address through this argument, hence the cast;
  // LocalFree releases it below.
  DWORD length = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? lossy_from_wide(std::wstring_view(buffer, length)) : std::string();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // A code without a message still gives a usable line, such as "system error 12345".
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace mox::platform
