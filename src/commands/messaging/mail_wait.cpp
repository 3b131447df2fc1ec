#include "commands/messaging/mail_wait.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/watch.hpp"
#include "stores/spool.hpp"

namespace mox {
namespace {

using Clock = std::chrono::steady_clock;

// How often the spool is looked at when no change was reported.
constexpr auto kSafetyNet = std::chrono::seconds(1);
// How often without a watch (the system refused one).
constexpr auto kPollWithoutWatch = std::chrono::milliseconds(50);
// How often a wait that may be cancelled asks whether it is.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

bool has_pending(const PerchPaths& perch) {
  auto pending = count_pending(perch, PerchDir::MustExist);
  return pending && *pending > 0;
}

}  // namespace

bool wait_for_mail(const Home& home, std::string_view id, std::chrono::milliseconds limit,
                   const std::function<bool()>& cancelled) {
  const auto perch = home.perch(id);
  if (!perch || !path_exists(perch->dir)) return false;
  const auto deadline = Clock::now() + limit;
  // Opened before the first look, so that a message stored between the look
  // and the wait still ends the wait. Every store of a message marks the
  // perch after its commit, so the marker is what is watched: SQLite's own
  // files change with every reader too (each open makes the log, each last
  // close ends it), and watching them would wake the wait with its own looks.
  auto watch = platform::DirectoryWatch::open(perch->dir, {path_to_text(perch->has_messages.filename())});
  const auto step = watch ? kSafetyNet : std::chrono::milliseconds(kPollWithoutWatch);
  bool look = true;
  auto next_look = Clock::now();
  for (;;) {
    if (look) {
      if (has_pending(*perch)) return true;
      next_look = Clock::now() + step;
    }
    const auto now = Clock::now();
    if (now >= deadline || (cancelled && cancelled())) return false;
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_look) - now);
    slice = std::max(slice, std::chrono::milliseconds(0));
    if (cancelled) slice = std::min<std::chrono::milliseconds>(slice, kCancelPoll);
    const bool changed = watch ? watch->wait(slice) : (std::this_thread::sleep_for(slice), false);
    look = changed || Clock::now() >= next_look || Clock::now() >= deadline;
  }
}

namespace {

bool found_none(const InboxTake& take) { return take.messages().empty(); }
bool found_none(const InboxReading& reading) { return reading.found_none(); }
bool found_none(const InboxBatch& batch) { return batch.messages.empty(); }

// Looks with `look` until it finds messages or `wait` has passed.
template <class Look>
auto look_within(const Home& home, std::string_view id, std::chrono::milliseconds wait,
                 const std::function<bool()>& cancelled, Look look)
    -> decltype(look()) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    {
      auto found = look();
      if (!found || !found_none(*found) || Clock::now() >= deadline) return found;
    }  // an empty take lets go of the spool before the wait
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_for_mail(home, id, left, cancelled)) return look();
  }
}

}  // namespace

std::expected<InboxTake, SpoolError> take_inbox_within(const Home& home, std::string_view id,
                                                       const InboxLimits& limits, std::chrono::milliseconds wait,
                                                       const std::function<bool()>& cancelled) {
  return look_within(home, id, wait, cancelled, [&] { return take_inbox(home, id, limits); });
}

std::expected<InboxReading, SpoolError> read_inbox_within(const Home& home, std::string_view id,
                                                         std::chrono::milliseconds wait,
                                                         const std::function<bool()>& cancelled) {
  return look_within(home, id, wait, cancelled, [&] { return read_inbox(home, id); });
}

std::expected<InboxBatch, SpoolError> peek_inbox_within(const Home& home, std::string_view id,
                                                        const InboxLimits& limits, std::chrono::milliseconds wait,
                                                       const std::function<bool()>& cancelled) {
  return look_within(home, id, wait, cancelled, [&] { return peek_inbox(home, id, limits); });
}

}  // namespace mox
