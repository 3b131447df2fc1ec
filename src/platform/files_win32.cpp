#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace mox::platform {

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

void create_private_file(const fs::path&) {}

void restrict_to_owner(const fs::path&) {}

}  // namespace mox::platform
