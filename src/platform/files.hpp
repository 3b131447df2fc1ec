// Files and directories that only their owner may read: the home holds other
// agents' messages, which no other user of the machine may read or forge.
#pragma once

#include <filesystem>
#include <system_error>

namespace mox::platform {

// Creates `dir` and every missing parent, each new one accessible by its
// owner only (mode 0700 on POSIX). An existing directory is left as it is.
// Windows gives a directory under the user's profile the profile's
// owner-only access already, so there it creates plain directories.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates `file` empty, readable and writable by its owner only (mode 0600 on
// POSIX), unless something exists there already; failures are left for the
// caller's own open to meet. Windows: nothing to do, as above.
void create_private_file(const std::filesystem::path& file);

// Makes `file` readable and writable by its owner only (mode 0600 on POSIX);
// failures are ignored. Windows: nothing to do, as above.
void restrict_to_owner(const std::filesystem::path& file);

}  // namespace mox::platform
