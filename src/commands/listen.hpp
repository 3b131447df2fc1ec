// The listening side of a perch: it takes framed messages over TCP. A
// connection carries frames until the sender closes it; senders write one
// frame per connection, further frames are read all the same.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/socket_address.hpp"
#include "platform/net.hpp"
#include "stores/home.hpp"
#include "stores/wire.hpp"

namespace mox {

// Called for every complete message, one call at a time. It must not throw.
using MessageSink = std::function<void(const ReceivedMessage&)>;

// Accepts connections until `should_stop` returns true (it is asked at least
// every 100 ms), each served on a thread of its own, at most 64 at a time.
// On stopping it still takes the connections already waiting to be accepted,
// then waits up to a second for connections in progress; a connection still
// open after that is abandoned and its messages dropped, so `sink` is never
// called once serve() has returned.
void serve(platform::TcpListener& listener, const std::function<bool()>& should_stop,
           MessageSink sink);

// A perch that listens on a loopback address for as long as the object lives.
//
// Starting it binds the address, creates the perch directory when missing,
// and records the listener in the agent registry (replacing an older row of
// that id). When the perch has no record of another host (no valid info.json,
// or one written by a listener), it also writes a record in state "listener"
// with this process's id and the `ready` marker, so that `list` shows it
// online. Once serving stops, or when it is destroyed, it withdraws what still
// belongs to this process: the registry row and the `ready` marker are removed
// only while they name this process's id, so a newer listener for the same id
// keeps its own.
class PerchListener {
 public:
  // The error text explains an invalid perch id, an address that is not a
  // loopback address, a failed bind, or a registry that cannot be written.
  static std::expected<PerchListener, std::string> start(const Home& home, std::string_view id,
                                                         const SocketAddress& address);
  // The same in Home::resolve().
  static std::expected<PerchListener, std::string> start(std::string_view id,
                                                         const SocketAddress& address);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&&) = delete;
  ~PerchListener();

  const std::string& id() const { return id_; }
  // The bound address, with the port the system chose.
  const SocketAddress& address() const { return address_; }

  // serve() on this perch's address; withdraws as soon as `should_stop`
  // says so, before the last waiting connections are taken.
  void serve(const std::function<bool()>& should_stop, MessageSink sink);

  // Puts a heard message into this perch's own spool, for `mox recv`: where
  // a message goes that could not be handed on. The error says why it was lost.
  std::expected<void, std::string> keep(const ReceivedMessage& message) const;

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
