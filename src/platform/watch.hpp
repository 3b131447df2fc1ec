// Waiting for files of one directory to change, without a busy loop: inotify
// on Linux, ReadDirectoryChangesW on Windows, and elsewhere (macOS among
// them) a look at the files' size and time every 50 ms.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mox::platform {

class DirectoryWatch {
 public:
  // Watches the files of directory `dir` named `names` for being created,
  // written or renamed into place. The error is the system's description.
  static std::expected<DirectoryWatch, std::string> open(const std::filesystem::path& dir,
                                                         std::vector<std::string> names);

  DirectoryWatch(DirectoryWatch&&) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&&) noexcept;
  ~DirectoryWatch();

  // Waits until one of the files changes, or `limit` passes. True when a
  // change was seen since open() or the previous wait (changes are kept until
  // a wait collects them); a change the system could not tell apart (its
  // queue overflowed) counts too. Changes to other files of the directory do
  // not end the wait.
  bool wait(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit DirectoryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mox::platform
