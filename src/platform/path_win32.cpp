/*
 * Converts the native wide path to UTF-8; both functions give the same lossy result.
 */
#include "platform/path.hpp"

#include "platform/text_win32.hpp"

namespace mox::platform {

std::string path_to_text(const std::filesystem::path& path) { return lossy_from_wide(path.native()); }

std::string path_bytes(const std::filesystem::path& path) { return path_to_text(path); }

}  // namespace mox::platform
