// Where the jarn home lies when JARN_HOME does not say: the system's place
// for a user's application data.
#pragma once

#include <filesystem>

namespace mox::platform {

// Windows: %LOCALAPPDATA%\jarn when LOCALAPPDATA is set (present, Unicode,
// not empty), else %USERPROFILE%\AppData\Local\jarn (an empty USERPROFILE
// gives that path relative). Elsewhere: $XDG_DATA_HOME/jarn, else
// $HOME/.local/share/jarn. Touches no file; throws FatalError when the
// environment names no place at all.
std::filesystem::path default_home_location();

}  // namespace mox::platform
