// Reading the process environment as Unicode text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox::platform {

enum class EnvError { NotPresent, NotUnicode };

// "environment variable not found" / "environment variable was not valid unicode".
std::string_view describe(EnvError);

// The value of variable `name` as UTF-8. Names are matched as the system
// matches them (without regard to case on Windows).
std::expected<std::string, EnvError> get_env(std::string_view name);

// The value of `name` when it is present, valid Unicode and not empty: the
// sense in which mox counts a variable as set.
inline std::optional<std::string> get_nonempty_env(std::string_view name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// Sets or removes a variable of this process (tests use them to point the
// library at a home of their own).
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// Whether this is the Windows build, for what differs by system beyond this
// layer (tests that Wine cannot exercise, a test's expectations).
bool is_windows();

}  // namespace mox::platform
