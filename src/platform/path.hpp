// Turning native file names into text.
#pragma once

#include <filesystem>
#include <string>

namespace mox::platform {

// The path as UTF-8, with every unit that cannot be represented (an invalid
// byte sequence on POSIX, an unpaired surrogate on Windows) as U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace mox::platform
