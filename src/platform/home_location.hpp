// Where the jarn home lies when JARN_HOME does not say: the system's place
// for a user's application data.
#pragma once

#include <filesystem>
#include <optional>

namespace mox::platform {

// Windows: %LOCALAPPDATA%\jarn when LOCALAPPDATA is set (present, Unicode,
// not empty), else %USERPROFILE%\AppData\Local\jarn (an empty USERPROFILE
// gives that path relative). Elsewhere: $XDG_DATA_HOME/jarn, else
// $HOME/.local/share/jarn. Touches no file; throws FatalError when the
// environment names no place at all.
std::filesystem::path default_home_location();

// The user's own home directory, where per-user settings of other programs
// lie: USERPROFILE on Windows, HOME elsewhere; nullopt when it is not set
// (present, Unicode, not empty).
std::optional<std::filesystem::path> user_home_dir();

}  // namespace mox::platform
