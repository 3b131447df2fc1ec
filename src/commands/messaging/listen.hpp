// The listening side of a perch: it takes framed messages over TCP. A
// connection carries frames until the sender shuts down its side; senders
// write one frame per connection, further frames are read all the same.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/socket_address.hpp"
#include "commands/messaging/inbox.hpp"
#include "platform/net.hpp"
#include "stores/home.hpp"
#include "stores/wire.hpp"

namespace mox {

// Accepts connections until `should_stop` returns true (it is asked at least
// every 100 ms), each received (receive_messages) on a thread of its own, at
// most 64 at a time; when all 64 are taken, the oldest connection open for
// half a second or more is reset to make room, so that idle or slow senders
// cannot keep others out. Each frame must be complete within 10 seconds, and
// the frames of all connections together, from before their text is read
// until their message is kept, hold at most 64 MiB: a frame waits up to a
// second for room. A connection that breaks a limit is reset. `keep` keeps
// each message before the connection that brought it is closed; its calls
// are made one at a time, never while a connection is being accepted, and it
// must not throw. When it fails, the connection breaks off, or the listener
// dies first, the connection is reset, so that the sender keeps the message
// itself. On stopping it still takes the connections already waiting to be
// accepted, then waits up to half a second for connections in progress and
// resets the rest; `keep` is never called once serve() has returned.
void serve(platform::TcpListener& listener, const std::function<bool()>& should_stop, MessageKeeper keep);

// Shows one message; false when it could not be shown (the output has gone),
// which ends the showing. It must not throw.
using MessageShower = std::function<bool(const InboxMessage&)>;

// How a listener's serving ended.
enum class ServeEnd {
  Finished,   // every call to the shower has returned
  Abandoned,  // the shower was still blocked (its output not being read); it
              // may yet return, so the caller must end the process at once
};

// A perch that listens on a loopback address for as long as the object lives.
//
// Starting it binds the address, claims the perch for this process (see
// claim_perch: a perch held by a live stranger is refused; one held by an
// ancestor of this process, such as the agent that joined it, is shared and
// its record left alone; otherwise the listener writes its own record in
// state "listener" and the `ready` marker, so that `list` shows it online),
// then records the listener in the agent registry (replacing an older row of
// that id). Once serving stops, or when it is destroyed, it withdraws what
// still belongs to this process: the registry row and the `ready` marker are
// removed only while they name this process's id, so a newer listener for
// the same id keeps its own.
class PerchListener {
 public:
  // The error text explains an invalid perch id, an address that is not a
  // loopback address, a failed bind, or a registry that cannot be written.
  static std::expected<PerchListener, std::string> start(const Home& home, std::string_view id,
                                                         const SocketAddress& address);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&&) = delete;
  ~PerchListener();

  const std::string& id() const { return id_; }
  // The bound address, with the port the system chose.
  const SocketAddress& address() const { return address_; }

  // serve() on this perch's address; withdraws as soon as `should_stop`
  // says so, before the last waiting connections are taken. Each message
  // heard is stored in the perch's spool before its connection is closed.
  // `show` runs on a thread of its own, so an output that blocks never holds
  // up listening or stopping: it is given the perch's pending messages,
  // oldest first, as they come (those pending at the start, those heard, and
  // those others queued meanwhile), each marked delivered once shown. A
  // message that could not be shown, or was stored while stopping, stays
  // pending for `mox recv`. Returns within 0.7 s of `should_stop` saying so.
  ServeEnd serve(const std::function<bool()>& should_stop, MessageShower show);

 private:
  PerchListener(Home home, std::string id, platform::TcpListener listener, SocketAddress address,
                bool wrote_record);
  void withdraw();

  Home home_;
  std::string id_;
  platform::TcpListener listener_;
  SocketAddress address_;
  bool wrote_record_;
  bool registered_ = true;  // false once withdrawn or moved from
};

// Whether `address` is a loopback address (127.0.0.0/8, ::1, or an IPv4
// loopback address mapped into IPv6).
bool is_loopback(const SocketAddress& address);

}  // namespace mox
