// The jarn home directory and its layout. Nothing is cached: every call reads
// the environment and the file system again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mox {

// The home: JARN_HOME when set (present, Unicode, not empty), else
// default_jarn_home(). Created with its parents when missing; throws
// FatalError when that fails.
std::filesystem::path jarn_home();

// Where the home is when JARN_HOME is not set. Touches no file; throws
// FatalError when the environment names no place at all.
std::filesystem::path default_jarn_home();

// Sub-directories of the home, each created (with the home) when missing.
std::filesystem::path moxery_dir();
std::filesystem::path psyche_tracked_dir();
std::filesystem::path status_dir();

// psyche_tracked_dir() / "seed"; never creates the seed itself.
std::filesystem::path seed_dir();

// moxery_dir() / ".session-cache"; the file is neither created nor tested.
std::filesystem::path session_cache_path();

// The rule "exists": the metadata of the path can be obtained, following
// links. Any failure (absent, access denied, dangling link) is absence.
bool path_exists(const std::filesystem::path& path);

// The path as UTF-8 text, with U+FFFD for what cannot be represented.
std::string path_to_text(const std::filesystem::path& path);

// A path from UTF-8 text (never through the system's narrow code page).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace mox
