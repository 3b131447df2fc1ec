// Whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

// The whole content of a regular file, or nullopt on any failure (absent,
// a directory, unreadable).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`; false on any failure.
bool write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace mox
