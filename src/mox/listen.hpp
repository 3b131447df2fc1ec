// The listening side of a perch: it takes framed messages over TCP.
//
// A connection carries length-prefixed frames (a 4-byte big-endian length,
// then that many bytes of framed text) until the sender closes it. Senders
// write one frame per connection; further frames are read all the same.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/socket_address.hpp"
#include "platform/net.hpp"

namespace mox {

// The largest framed text a listener accepts. A frame that announces more
// ends its connection before a byte of the text is read.
inline constexpr std::uint32_t kMaxFrameBytes = 16u * 1024 * 1024;

// One message as the listener hands it on: the reply-to sender (empty when
// the frame named none) and the body, both as UTF-8 (invalid sequences become
// U+FFFD).
struct ReceivedMessage {
  std::string from;
  std::string body;
};

// Splits a framed text: a first line "__REPLY_TO__:" followed by an id names
// the sender, and the one line feed that ends every framed text is dropped.
ReceivedMessage parse_framed_text(std::string_view framed);

enum class FrameEnd {
  Closed,    // the sender closed the connection between frames
  TooLarge,  // the length prefix announced more than kMaxFrameBytes
  Broken,    // the connection ended or failed inside a frame
};

// Reads one frame and returns its framed text. Memory grows with the bytes
// that actually arrive, not with the announced length.
std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream);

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

 private:
  PerchListener(std::string id, platform::TcpListener listener, SocketAddress address,
                bool wrote_record);
  void withdraw();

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
