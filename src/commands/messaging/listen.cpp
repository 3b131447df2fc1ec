#include "commands/messaging/listen.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/iso_time.hpp"
#include "base/message_id.hpp"
#include "commands/messaging/mail_wait.hpp"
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
// A connection this old may be reset to make room for a new one when every
// slot is taken: it has had its chance, and its sender keeps the message.
constexpr auto kEvictAfter = std::chrono::milliseconds(500);
// How long a stopping listener waits for the connections in progress, and
// then, all in all, for the message being shown: together, with the 100 ms
// in which a stop request is seen, well within a second.
constexpr auto kDrainWait = std::chrono::milliseconds(500);
constexpr auto kStopWait = std::chrono::milliseconds(700);
constexpr auto kFrameTime = std::chrono::seconds(10);
constexpr std::size_t kHeldBytesCap = 32u * 1024 * 1024;
// The messages the showing thread reads from the spool at a time: one large
// message comes alone.
constexpr InboxLimits kShowPage{64, 64 * 1024};
// How long the showing thread waits for mail before it looks again anyway.
constexpr auto kShowIdle = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

// One accepted connection, as the accept loop sees it.
struct Connection {
  Clock::time_point accepted = Clock::now();
  std::atomic<bool> cancel{false};
};

// What the connection threads share with the accept loop. Threads are
// detached and each holds a reference, so a thread that outlives serve()
// (a sender that never finishes) touches nothing that has gone.
struct Connections {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<Connection>> open_ones;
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

void run_connection(std::shared_ptr<Connections> shared, std::shared_ptr<Connection> connection,
                    platform::TcpStream stream) {
  receive_messages(
      std::move(stream), kFrameTime, shared->budget,
      [&](const ReceivedMessage& message) { return keep_message(*shared, message); }, &connection->cancel);
  std::lock_guard lock(shared->mutex);
  shared->open_ones.remove(connection);
  shared->changed.notify_all();
}

// The connections that still count against the limit: those not yet told to
// end. Called with the mutex held.
std::size_t counted(const Connections& shared) {
  return static_cast<std::size_t>(std::count_if(shared.open_ones.begin(), shared.open_ones.end(),
                                                [](const auto& c) { return !c->cancel; }));
}

// Tells the oldest connection to end, when one has been open long enough,
// so that idle or slow senders cannot keep the others out. Called with the
// mutex held.
bool evict_oldest(Connections& shared) {
  const auto old_enough = Clock::now() - kEvictAfter;
  for (auto& connection : shared.open_ones) {  // oldest first
    if (connection->cancel || connection->accepted > old_enough) continue;
    connection->cancel = true;
    return true;
  }
  return false;
}

// Waits, up to one accept interval, for a free connection slot. Threads told
// to end leave within moments; until then they still take a slot, up to
// twice the limit.
bool wait_for_slot(Connections& shared) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, kAcceptWait, [&] {
    if (shared.open_ones.size() >= 2 * kMaxConnections) return false;
    return counted(shared) < kMaxConnections || evict_oldest(shared);
  });
}

void start_connection(const std::shared_ptr<Connections>& shared, platform::TcpStream stream) {
  auto connection = std::make_shared<Connection>();
  {
    std::lock_guard lock(shared->mutex);
    shared->open_ones.push_back(connection);
  }
  try {
    std::thread(run_connection, shared, connection, std::move(stream)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is dropped (its stream reset).
    std::lock_guard lock(shared->mutex);
    shared->open_ones.remove(connection);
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

// Waits a moment for the connections in progress, then calls off the rest
// (their senders keep their messages) and takes no more messages.
void close_connections(Connections& shared) {
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_for(lock, kDrainWait, [&] { return shared.open_ones.empty(); });
    for (auto& connection : shared.open_ones) connection->cancel = true;
  }
  std::lock_guard lock(shared.keeping);
  shared.open = false;
}

// The state of the thread that shows messages.
struct ShowState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};
  bool finished = false;  // the showing thread has returned
};

// Shows the perch's pending messages, oldest first, as they come, reading
// them from the spool a page at a time (so that what waits to be shown takes
// no memory), and marks each delivered once shown. A message whose marking
// failed is not shown twice by this thread.
void show_messages(const std::shared_ptr<ShowState>& state, const Home& home, const std::string& id,
                   const MessageShower& show) {
  const auto stopping = [&] { return state->stopping.load(); };
  std::int64_t last_shown = 0;
  bool showing = true;
  while (showing && !stopping()) {
    bool shown_any = false;
    auto page = peek_inbox(home, id, kShowPage);
    if (page) {
      for (const auto& message : page->messages) {
        if (stopping()) break;
        if (message.id <= last_shown) continue;
        if (!(showing = show(message))) break;
        last_shown = message.id;
        shown_any = true;
        static_cast<void>(mark_delivered(home, id, message.id, kShownByListen));  // if not, shown again later: never lost
      }
    }
    if (shown_any || !showing || stopping()) continue;
    // Nothing new: wait for mail, or (a spool that cannot be read, a message
    // that cannot be marked) a moment before looking again.
    if (!page || !page->messages.empty() || !wait_for_mail(home, id, kShowIdle, stopping)) {
      std::this_thread::sleep_for(kAcceptWait);
    }
  }
  std::lock_guard lock(state->mutex);
  state->finished = true;
  state->changed.notify_all();
}

// Stores a heard message in the spool, where the showing thread finds it,
// under the id its frame carried, or else (a sender that does not know ids)
// one made here.
bool store_message(const PerchPaths& perch, const ReceivedMessage& message) {
  try {
    const auto id = message.message_id.empty() ? make_message_id() : message.message_id;
    // A frame names its sender; nothing on a connection proves it.
    return append_message(perch, message.from, message.body, Sender::Claimed, MessageIds{id, message.reply_to})
        .has_value();
  } catch (const std::exception&) {
    return false;  // a home or a clock gone wrong: the sender keeps the message
  }
}

// Waits until `until` for the showing thread to return; false when it is
// still blocked in showing a message.
bool wait_for_showing(ShowState& state, Clock::time_point until) {
  std::unique_lock lock(state.mutex);
  return state.changed.wait_until(lock, until, [&] { return state.finished; });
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
  // Senders carry their message ids here (a frame's ids line). Without the
  // row they send plain frames, and the messages get ids made here: the
  // sender's receipts for them say only that they were sent. Written before
  // the entry, so that a sender that finds the entry finds the row too; the
  // row counts only once the entry names the same address and process.
  static_cast<void>(register_id_reader(id, to_text(bound), self, home.ensure_moxery()));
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
  // The showing thread holds the state and its own copies, so that one left
  // blocked in `show` touches nothing that has gone when serve() returns.
  auto state = std::make_shared<ShowState>();
  try {
    std::thread(show_messages, state, home_, id_, std::move(show)).detach();
  } catch (const std::system_error&) {
    return ServeEnd::Finished;  // nothing shown: every message stays pending
  }
  // Withdrawing before the last connections are taken keeps new senders away
  // (they queue into the spool instead) while those already here are heard.
  auto stopped_at = Clock::time_point::max();
  auto withdraw_on_stop = [&] {
    if (!should_stop()) return false;
    stopped_at = Clock::now();
    state->stopping = true;
    withdraw();
    return true;
  };
  mox::serve(listener_, withdraw_on_stop, [perch = *home_.perch(id_)](const ReceivedMessage& message) {
    return store_message(perch, message);
  });
  return wait_for_showing(*state, stopped_at + kStopWait) ? ServeEnd::Finished : ServeEnd::Abandoned;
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
