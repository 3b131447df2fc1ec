#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mox::platform {

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_directories(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  // Another process may have made it a moment ago.
  if (error == EEXIST && fs::is_directory(dir, ec)) return {};
  return {error, std::system_category()};
}

void create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void restrict_to_owner(const fs::path& file) { ::chmod(file.c_str(), 0600); }

}  // namespace mox::platform
