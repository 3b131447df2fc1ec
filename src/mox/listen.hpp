// The listening side of a perch: it takes framed messages over TCP.
//
// A connection carries length-prefixed frames (a 4-byte big-endian length,
// then that many bytes of framed text) until the sender shuts it down.
// Senders write one frame per connection; further frames are read all the
// same. The listener's orderly close tells the sender that its frames are
// kept; any other end (a reset) tells it to keep them itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/socket_address.hpp"
#include "mox/inbox.hpp"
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
  Closed,      // the sender closed the connection between frames
  TooLarge,    // the length prefix announced more than kMaxFrameBytes
  Broken,      // the connection ended or failed inside a frame
  TimedOut,    // the frame was not complete by its deadline
  OverBudget,  // the listener holds too many bytes of unfinished frames
};

// The bytes that the frames being read may hold at once, across every
// connection of a listener, so that many slow senders cannot take all memory.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t cap) : cap_(cap) {}
  // Takes `size` bytes; false (taking nothing) when that would pass the cap.
  bool take(std::size_t size);
  void give_back(std::size_t size);

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

struct FrameLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  ByteBudget* budget = nullptr;  // none: no cap beyond kMaxFrameBytes
};

// Reads one frame and returns its framed text. Memory grows with the bytes
// that actually arrive, not with the announced length; with a budget, the
// text's bytes are taken from it, and the caller gives them back.
std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream, const FrameLimits& limits = {});

// Keeps one message before the connection that brought it is closed: true
// once the message is safe (stored, or otherwise taken care of). It may be
// called on several threads at once and must not throw.
using MessageKeeper = std::function<bool(const ReceivedMessage&)>;

// Accepts connections until `should_stop` returns true (it is asked at least
// every 100 ms), each served on a thread of its own, at most 64 at a time.
// A connection from a process of another user is reset unread. Each frame
// must be complete within 10 seconds, and the unfinished frames of all
// connections together may hold at most 64 MiB; a connection that breaks
// either limit is reset. A connection closes in order (which its sender takes
// as delivery) only after `keep` has taken every frame it carried; when
// `keep` fails, or the connection breaks off, it is reset, so that the sender
// keeps the message itself. On stopping it still takes the connections
// already waiting to be accepted, then waits up to a second for connections
// in progress; `keep` is never called once serve() has returned.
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
  static std::expected<PerchListener, std::string> start(std::string_view id,
                                                         const SocketAddress& address);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&&) = delete;
  ~PerchListener();

  const std::string& id() const { return id_; }
  // The bound address, with the port the system chose.
  const SocketAddress& address() const { return address_; }

  // serve() on this perch's address; withdraws as soon as `should_stop`
  // says so, before the last waiting connections are taken. Each message
  // heard is stored in the perch's spool before its connection is closed,
  // then shown, then marked delivered. The messages already pending in the
  // spool are shown first, oldest first, then the ones heard, in the order
  // they were stored; `show` runs on a thread of its own, so an output that
  // blocks never holds up listening or stopping. A message that could not
  // be shown, or was stored while stopping, stays pending for `mox recv`.
  ServeEnd serve(const std::function<bool()>& should_stop, MessageShower show);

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
