// Whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox {

// The whole content of a regular file, or nullopt on any failure (absent,
// a directory, unreadable).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`; false on any failure. A
// new file is readable and writable by its owner only.
bool write_file(const std::filesystem::path& path, std::string_view content);

// Removes `path` when it is anything but a directory (a symbolic link itself
// goes, never its target); false when nothing was removed.
bool remove_file(const std::filesystem::path& path);

// The entries of directory `dir` in the order the system lists them; an entry
// that cannot be read ends the listing there. nullopt when `dir` cannot be
// listed at all.
std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

// The entries of list_directory(dir) that are directories, following links.
std::optional<std::vector<std::filesystem::path>> list_subdirectories(const std::filesystem::path& dir);

}  // namespace mox
