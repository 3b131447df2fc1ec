#include "platform/path.hpp"

#include "common/utf8.hpp"

namespace mox::platform {

std::string path_to_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace mox::platform
