#include "commands/hosts/hook_wait.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "commands/hosts/hook_mail.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/messaging/mail_wait.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/perch.hpp"
#include "stores/perch_owner.hpp"
#include "stores/process_tree.hpp"

namespace mox {
namespace {

using Clock = std::chrono::steady_clock;

// How often the waiter looks at its host, its perch and its marker: the
// bound on how long it outlives any of them.
constexpr auto kLookEvery = std::chrono::seconds(1);
// How long a perch that is not held yet is waited for.
constexpr auto kJoinGrace = std::chrono::seconds(10);

bool names(const std::optional<std::string>& text, std::uint32_t pid) {
  std::uint32_t named = 0;
  if (!text) return false;
  const auto* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, named);
  return error == std::errc() && stop == end && named == pid;
}

enum class Watch { Go, Quit };

// Whether the waiter still has a reason to wait.
class WaiterWatch {
 public:
  WaiterWatch(PerchPaths perch, std::uint32_t host_pid)
      : perch_(std::move(perch)), host_pid_(host_pid), self_(platform::current_process_id()),
        grace_end_(Clock::now() + kJoinGrace) {}

  // Takes the perch's waiter marker: an older waiter sees it is no longer
  // named and ends.
  void take_marker() const { write_file(perch_.waiter, std::to_string(self_)); }

  Watch look() {
    if (!platform::is_process_alive(host_pid_)) return Watch::Quit;
    if (held_by_host()) {
      was_held_ = true;
    } else if (was_held_ || Clock::now() >= grace_end_) {
      return Watch::Quit;  // left, or taken by another process, or never joined
    }
    // The marker is written once the perch directory exists (join makes it).
    if (!marker_taken_ && path_exists(perch_.dir)) {
      take_marker();
      marker_taken_ = true;
    }
    if (marker_taken_ && !names(read_file(perch_.waiter), self_)) return Watch::Quit;
    return Watch::Go;
  }

 private:
  // By the host, or by a process that started it (a terminal's shell that
  // joined the perch before the host was started there).
  bool held_by_host() const {
    auto holder = perch_holder(perch_);
    return holder && (*holder == host_pid_ || is_ancestor(*holder, host_pid_));
  }

  const PerchPaths perch_;
  const std::uint32_t host_pid_;
  const std::uint32_t self_;
  const Clock::time_point grace_end_;
  bool was_held_ = false;
  bool marker_taken_ = false;
};

}  // namespace

std::expected<bool, std::string> wait_for_session_mail(const Home& home, const std::string& id,
                                                       std::uint32_t host_pid, std::chrono::milliseconds limit,
                                                       std::ostream& shown) {
  const auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id \"" + id + "\"");
  WaiterWatch watch(*perch, host_pid);
  const auto deadline = Clock::now() + limit;
  while (watch.look() == Watch::Go) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const auto slice = std::min<std::chrono::milliseconds>(left, kLookEvery);
    if (!path_exists(perch->dir)) {
      std::this_thread::sleep_for(slice);  // not joined yet
      continue;
    }
    if (!wait_for_mail(home, id, slice)) continue;
    auto count = show_mail(
        home, id, shown, [](std::string_view digest) { return std::string(digest); }, kShownByWaiter);
    if (!count) return std::unexpected(count.error());
    if (*count > 0) return true;
  }
  return false;
}

}  // namespace mox
