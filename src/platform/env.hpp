// Reading the process environment as Unicode text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox::platform {

// The longest value read: room for any path or setting mox takes from its
// environment, and a bound on what another process can make it hold.
inline constexpr std::size_t kMaxEnvValueBytes = 64 * 1024;

enum class EnvError { NotPresent, NotUnicode, TooLong };

// "environment variable not found" / "environment variable was not valid
// unicode" / "environment variable is longer than 64 KiB".
std::string_view describe(EnvError);

// The value of variable `name` as UTF-8, at most kMaxEnvValueBytes long (a
// longer one is TooLong, and is not copied). Names are matched as the system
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
