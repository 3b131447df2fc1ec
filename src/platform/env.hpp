// Reading the process environment as Unicode text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mox::platform {

enum class EnvError { NotPresent, NotUnicode };

// "environment variable not found" / "environment variable was not valid unicode".
std::string_view describe(EnvError);

// The value of variable `name` as UTF-8. Names are matched as the system
// matches them (without regard to case on Windows).
std::expected<std::string, EnvError> get_env(std::string_view name);

// Sets or removes a variable of this process (tests use them to point the
// library at a home of their own).
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// Whether this is the Windows build, for what differs by system beyond this
// layer (tests that Wine cannot exercise, a test's expectations).
bool is_windows();

}  // namespace mox::platform
