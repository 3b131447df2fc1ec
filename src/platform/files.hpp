// Files and directories that only their owner may read: the home holds other
// agents' messages, which no other user of the machine may read or forge.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The owner of `path` (followed to what it names) as a phrase ("uid 1001"),
// when that is a user other than the one this process acts as; nullopt when
// it is ours or cannot be looked at. A home or perch of another user's is
// refused: its messages are not ours to read, and what we wrote there would
// be ours, not theirs. Windows: always nullopt, the profile's access rules
// standing in for the check.
std::optional<std::string> other_users_owner(const std::filesystem::path& path);

// Appends `text` to `file` with one write, and only to a regular file of the
// caller's own user: the name comes from another process's environment, so a
// FIFO there must not block, a symlink must not redirect the write, and a
// process with more rights must not write to another user's file. The open
// neither follows a final symlink nor blocks (POSIX: O_NOFOLLOW|O_NONBLOCK,
// then fstat); an absent file is created, readable by its owner only, with
// O_CREAT|O_EXCL, which refuses a dangling symlink as well. Windows opens
// without following a reparse point and checks that a disk file was opened;
// its profile's access rules stand in for the owner check. The error is the
// reason, as a phrase ("it is not a regular file").
std::expected<void, std::string> append_to_own_file(const std::filesystem::path& file, std::string_view text);

// Replaces `file` with a file holding `text`: a new file of a fresh random
// name in the same directory, created exclusively (no name that another
// process could have planted is opened), then renamed over `file`, so a
// reader sees the old text or the new and a symlink at `file` is replaced,
// never followed. The new file takes the owner and permissions of `like` when
// that exists (POSIX: an error, and nothing replaced, when the owner cannot
// be kept), else the owner of the directory and the permissions that the
// umask leaves. Windows gives it the access rules of its directory.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view text,
                                              const std::filesystem::path& like);

}  // namespace mox::platform
