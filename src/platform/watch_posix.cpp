/*
 * Waits for changes in one of two ways, chosen at compile time: through inotify events on Linux,
 * and elsewhere by comparing snapshots of the files' states. In both, open() fixes the starting
 * point before it returns, so a change made before the first wait() is still reported. Each wait
 * looks for changes first and sleeps only when there are none, until its deadline. The public
 * class just owns the Impl and forwards to it.
 */
#include "platform/watch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#else
#include <sys/stat.h>
#endif

namespace mox::platform {

#if defined(__linux__)

struct DirectoryWatch::Impl {
  int fd = -1;
  std::vector<std::string> names;

  // When open() fails after creating the descriptor, this closes it; closing also drops the watch.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Reads every queued event; whether one concerns a watched file.
  bool collect() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool seen = false;
    for (;;) {
      const auto size = ::read(fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the loop here. Reading on after a
      // match lets one burst of writes end one wait, not several.
      if (size <= 0) return seen;
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        // An overflow event carries no file name, so it is recognised by its mask.
        if ((event->mask & IN_Q_OVERFLOW) != 0 || std::find(names.begin(), names.end(), name) != names.end()) {
          seen = true;
        }
        // len counts the name with its padding, so events differ in size: a fixed part of 16 bytes
        // and a len of 16 make a step of 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Comes before the check of the time, so a limit of zero still collects what is queued.
      if (collect()) return true;
      // Worked out anew each round, because events of other files wake poll too. One poll lasts 60
      // s at most, so a quiet limit of 150 s takes three.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd, POLLIN, 0};
      // +1: poll rounds down, and a wait must not end before its time.
      if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000))) < 0 && errno != EINTR) {
        return false;
      }
    }
  }
};

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir,
                                                                std::vector<std::string> names) {
  auto impl = std::make_unique<Impl>();
  impl->names = std::move(names);
  // collect() relies on IN_NONBLOCK: without it, its last read would block on the empty queue.
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // IN_CLOSE_WRITE too: opening an empty file with truncation may write
  // nothing, and its close still says it was written.
  constexpr std::uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
  if (::inotify_add_watch(impl->fd, dir.c_str(), kChanges) < 0) return std::unexpected(std::string(std::strerror(errno)));
  return DirectoryWatch(std::move(impl));
}

#else

// Without inotify: the watched files' size and modification time, looked at
// every 50 ms. kqueue would report a file's writes only while the file is
// open, and SQLite replaces its write-ahead log now and then.
struct DirectoryWatch::Impl {
  std::filesystem::path dir;
  std::vector<std::string> names;
  // The states at open() or at the last reported change, one for each name and in the same order.
  std::vector<std::string> last;

  std::vector<std::string> look() const {
    std::vector<std::string> states;
    for (const auto& name : names) {
      struct stat info {};
      if (::stat((dir / name).c_str(), &info) != 0) {
        // A file that cannot be examined keeps its place with an empty state, so its appearing or
        // vanishing shows as a difference.
        states.emplace_back();
        continue;
      }
      // The inode number tells a file put in place of another apart even when size and time agree.
      states.push_back(std::to_string(info.st_size) + ":" + std::to_string(info.st_mtime) + ":" +
                       std::to_string(info.st_ino));
    }
    return states;
  }

  bool wait(std::chrono::milliseconds limit) {
    constexpr auto kLook = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto now_states = look();
      if (now_states != last) {
        last = std::move(now_states);
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // The last sleep is cut to the time left: a limit of 120 ms sleeps about 50, 50 and 20 ms,
      // then looks once more.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
    }
  }
};

std::expected<DirectoryWatch, std::string> DirectoryWatch::open(const std::filesystem::path& dir,
                                                                std::vector<std::string> names) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->names = std::move(names);
  impl->last = impl->look();
  return DirectoryWatch(std::move(impl));
}

#endif

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here because unique_ptr can delete an Impl only where its type is complete.
// A moved-from watch holds no Impl, so wait() must not be called on it.
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&&) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::wait(std::chrono::milliseconds limit) { return impl_->wait(limit); }

}  // namespace mox::platform
