#include "commands/messaging/listen.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/iso_time.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_owner.hpp"
#include "stores/perch_record.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"

namespace mox {
namespace {

constexpr std::size_t kMaxConnections = 64;
constexpr auto kAcceptWait = std::chrono::milliseconds(100);
constexpr auto kDrainWait = std::chrono::seconds(1);
constexpr auto kFrameTime = std::chrono::seconds(10);
constexpr std::size_t kHeldBytesCap = 64u * 1024 * 1024;
// How long a stopping listener waits for the message being shown.
constexpr auto kShowWait = std::chrono::milliseconds(500);

// What the connection threads share with the accept loop. Threads are
// detached and each holds a reference, so a thread that outlives serve()
// (a sender that never finishes) touches nothing that has gone.
struct Connections {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
  ByteBudget budget{kHeldBytesCap};
  // Serialises the calls to `keep` and guards `open`, apart from `mutex`, so
  // that a slow keeper never holds up accepting.
  std::mutex keeping;
  bool open = true;  // false once serve() returns: no more calls to keep
  MessageKeeper keep;
};

bool keep_message(Connections& shared, const ReceivedMessage& message) {
  std::lock_guard lock(shared.keeping);
  return shared.open && shared.keep(message);
}

void run_connection(std::shared_ptr<Connections> shared, platform::TcpStream stream) {
  receive_messages(std::move(stream), kFrameTime, shared->budget,
                   [&](const ReceivedMessage& message) { return keep_message(*shared, message); });
  std::lock_guard lock(shared->mutex);
  --shared->active;
  shared->changed.notify_all();
}

// Waits, up to one accept interval, for a free connection slot.
bool wait_for_slot(Connections& shared) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, kAcceptWait,
                                 [&] { return shared.active < kMaxConnections; });
}

void start_connection(const std::shared_ptr<Connections>& shared, platform::TcpStream stream) {
  {
    std::lock_guard lock(shared->mutex);
    ++shared->active;
  }
  try {
    std::thread(run_connection, shared, std::move(stream)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is dropped (its stream reset).
    std::lock_guard lock(shared->mutex);
    --shared->active;
  }
}

// Connections that are complete but not yet accepted are taken before the
// listener closes, so that their senders need not fall back on the spool.
void accept_pending(platform::TcpListener& listener, const std::shared_ptr<Connections>& shared) {
  while (wait_for_slot(*shared)) {
    auto stream = listener.accept_for(std::chrono::milliseconds(0));
    if (!stream) return;
    start_connection(shared, std::move(*stream));
  }
}

void close_connections(Connections& shared) {
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_for(lock, kDrainWait, [&] { return shared.active == 0; });
  }
  std::lock_guard lock(shared.keeping);
  shared.open = false;
}

// The messages a listener has stored and is yet to show, in the order
// stored, and the state of the thread that shows them.
struct ShowQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<InboxMessage> waiting;
  bool stopping = false;
  bool finished = false;  // the showing thread has returned
};

// Shows what was pending in the spool before, then what is heard, marking
// each message delivered once shown. A message both pending at the start and
// heard since (stored in between) is shown once.
void show_messages(const std::shared_ptr<ShowQueue>& queue, const Home& home, const std::string& id,
                   const MessageShower& show) {
  std::int64_t last_shown = 0;
  auto show_one = [&](const InboxMessage& message) {
    if (message.id <= last_shown) return true;
    if (!show(message)) return false;
    last_shown = message.id;
    static_cast<void>(mark_delivered(home, id, message.id));  // if not, shown again later: never lost
    return true;
  };
  bool showing = true;
  if (auto pending = pending_messages(home, id)) {
    for (const auto& message : *pending) {
      if (!(showing = show_one(message))) break;
      std::lock_guard lock(queue->mutex);
      if (queue->stopping) break;
    }
  }
  while (showing) {
    std::unique_lock lock(queue->mutex);
    queue->changed.wait(lock, [&] { return queue->stopping || !queue->waiting.empty(); });
    if (queue->stopping) break;
    auto message = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    lock.unlock();
    showing = show_one(message);
  }
  std::lock_guard lock(queue->mutex);
  queue->finished = true;
  queue->changed.notify_all();
}

// Stores a heard message in the spool and hands it to the showing thread.
bool store_for_showing(ShowQueue& queue, const PerchPaths& perch, const ReceivedMessage& message) {
  try {
    const auto now = now_unix_seconds();
    auto stored = append_message(perch, message.from, message.body);
    if (!stored) return false;
    std::lock_guard lock(queue.mutex);
    // A frame names its sender; nothing on a connection proves it.
    queue.waiting.push_back(InboxMessage{*stored, message.from, message.body, now, Sender::Claimed});
    queue.changed.notify_all();
    return true;
  } catch (const std::exception&) {
    return false;  // a home or a clock gone wrong: the sender keeps the message
  }
}

// Asks the showing thread to stop after the message in hand; false when it
// is still blocked in showing one after a moment.
bool stop_showing(ShowQueue& queue) {
  std::unique_lock lock(queue.mutex);
  queue.stopping = true;
  queue.changed.notify_all();
  return queue.changed.wait_for(lock, kShowWait, [&] { return queue.finished; });
}

bool is_ipv4_loopback(const std::uint8_t* bytes) { return bytes[0] == 127; }

bool names_this_process(std::optional<std::uint32_t> pid) {
  return pid && *pid == platform::current_process_id();
}

}  // namespace

void serve(platform::TcpListener& listener, const std::function<bool()>& should_stop, MessageKeeper keep) {
  auto shared = std::make_shared<Connections>();
  shared->keep = std::move(keep);
  listener.reset_accepted_on_close();
  while (!should_stop()) {
    if (!wait_for_slot(*shared)) continue;
    auto stream = listener.accept_for(kAcceptWait);
    if (stream) {
      start_connection(shared, std::move(*stream));
    } else if (!stream.error().empty()) {
      // A failed accept (an interrupt, or out of descriptors for a moment):
      // pause rather than spin, then look at the stop request again.
      std::this_thread::sleep_for(kAcceptWait);
    }
  }
  accept_pending(listener, shared);
  close_connections(*shared);
}

bool is_loopback(const SocketAddress& address) {
  const auto& b = address.bytes;
  if (address.family == SocketAddress::Family::V4) return is_ipv4_loopback(b.data());
  const bool leading_zeros = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (leading_zeros && b[10] == 0xff && b[11] == 0xff) return is_ipv4_loopback(b.data() + 12);
  return leading_zeros && std::all_of(b.begin() + 10, b.end() - 1, [](auto x) { return x == 0; }) &&
         b[15] == 1;
}

std::expected<PerchListener, std::string> PerchListener::start(const Home& home, std::string_view id,
                                                               const SocketAddress& address) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id \"" + std::string(id) + "\"");
  if (!is_loopback(address)) {
    return std::unexpected("refusing to listen on " + to_text(address) +
                           ": only loopback addresses are allowed");
  }
  auto listener = platform::TcpListener::bind(address, 64);
  if (!listener) return std::unexpected("cannot listen on " + to_text(address) + ": " + listener.error());
  auto bound = listener->local_address();

  // Claimed before it is registered, so a listener refused the perch never
  // replaces the registration of the one that holds it.
  const auto self = platform::current_process_id();
  auto claim =
      claim_perch(home, id, PerchOwner{self, std::string(kListenMode), PerchState::Listener}, OwnHolder::Share);
  if (!claim) return std::unexpected(claim.error());
  const auto started = iso8601_utc(now_unix_seconds());
  auto registered = register_agent(id, to_text(bound), self, started, home.ensure_moxery());
  if (!registered) {
    if (claim->taken) release_perch(home, id, self);
    return std::unexpected("cannot write the agent registry: " + registered.error().message);
  }
  return PerchListener(home, std::string(id), std::move(*listener), bound, claim->taken);
}

PerchListener::PerchListener(Home home, std::string id, platform::TcpListener listener,
                             SocketAddress address, bool wrote_record)
    : home_(std::move(home)), id_(std::move(id)), listener_(std::move(listener)), address_(address),
      wrote_record_(wrote_record) {}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : home_(other.home_), id_(std::move(other.id_)), listener_(std::move(other.listener_)), address_(other.address_),
      wrote_record_(other.wrote_record_), registered_(other.registered_) {
  other.registered_ = false;
}

PerchListener::~PerchListener() { withdraw(); }

ServeEnd PerchListener::serve(const std::function<bool()>& should_stop, MessageShower show) {
  // Withdrawing before the last connections are taken keeps new senders away
  // (they queue into the spool instead) while those already here are heard.
  auto withdraw_on_stop = [&] {
    if (!should_stop()) return false;
    withdraw();
    return true;
  };
  // The showing thread holds the queue and its own copies, so that one left
  // blocked in `show` touches nothing that has gone when serve() returns.
  auto queue = std::make_shared<ShowQueue>();
  try {
    std::thread(show_messages, queue, home_, id_, std::move(show)).detach();
  } catch (const std::system_error&) {
    return ServeEnd::Finished;  // nothing shown: every message stays pending
  }
  mox::serve(listener_, withdraw_on_stop, [queue, perch = *home_.perch(id_)](const ReceivedMessage& message) {
    return store_for_showing(*queue, perch, message);
  });
  return stop_showing(*queue) ? ServeEnd::Finished : ServeEnd::Abandoned;
}

// Best effort, like every clean-up of perch files: failures are ignored.
void PerchListener::withdraw() {
  if (!registered_) return;
  registered_ = false;
  try {
    const auto moxery = home_.ensure_moxery();
    if (names_this_process(agent_pid(id_, moxery))) (void)remove_agent(id_, moxery);
    if (wrote_record_) release_perch(home_, id_, platform::current_process_id());
  } catch (const std::exception&) {
    // A home that can no longer be reached leaves nothing to withdraw from.
  }
}

}  // namespace mox
