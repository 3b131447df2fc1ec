/*
 * Reads and changes environment variables through the C library, and hands a value out as text
 * only once its bytes have passed the UTF-8 check.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace mox::platform {

std::string_view describe(EnvError e) {
  switch (e) {
    case EnvError::NotPresent: return "environment variable not found";
    case EnvError::NotUnicode: return "environment variable was not valid unicode";
    case EnvError::TooLong: return "environment variable is longer than 64 KiB";
  }
  return "";
}

std::expected<std::string, EnvError> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvError::NotPresent);
  // Looking one byte past the limit is enough to tell a value of exactly 65536 bytes, which is
  // accepted, from a longer one, and it ends the scan there however long the value is.
  const auto length = ::strnlen(value, kMaxEnvValueBytes + 1);
  if (length > kMaxEnvValueBytes) return std::unexpected(EnvError::TooLong);
  std::string text(value, length);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
  return text;
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

bool is_windows() { return false; }

}  // namespace mox::platform
