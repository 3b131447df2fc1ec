// Turning native file names into text.
#pragma once

#include <filesystem>
#include <string>

namespace mox::platform {

// The path as UTF-8, with every unit that cannot be represented (an invalid
// byte sequence on POSIX, an unpaired surrogate on Windows) as U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The bytes that name the file to the system's narrow interfaces (SQLite's
// file names): on POSIX the name's own bytes, whatever they are, so that a
// name that is not valid UTF-8 still names its own file and not the one
// its text would; on Windows its UTF-8.
std::string path_bytes(const std::filesystem::path& path);

}  // namespace mox::platform
