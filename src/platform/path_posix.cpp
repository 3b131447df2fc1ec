/*
 * Yields a POSIX path's native bytes, with invalid UTF-8 replaced or left untouched.
 */
#include "platform/path.hpp"

#include "base/utf8.hpp"

namespace mox::platform {

std::string path_to_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace mox::platform
