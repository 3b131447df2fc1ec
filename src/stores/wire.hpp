// The wire format of a message to a listening agent: a 4-byte big-endian
// length, then that many bytes of framed text. Senders write one frame per
// connection of their own, then shut down their side; the listener's orderly
// close tells the sender that its frames are kept, any other end (a reset)
// tells it to keep them itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "stores/spool.hpp"

namespace mox {

// The largest framed text a listener accepts. A frame that announces more
// ends its connection before a byte of the text is read.
inline constexpr std::uint32_t kMaxFrameBytes = 16u * 1024 * 1024;

// One message as the listener hands it on: the reply-to sender (empty when
// the frame named none) and the body, both valid UTF-8, and the ids a frame
// of a mox sender carries (empty when it carried none).
struct ReceivedMessage {
  std::string from;
  std::string body;
  std::string message_id;
  std::string reply_to;
};

// Splits a framed text: a first line "__REPLY_TO__:" followed by an id names
// the sender, a second line "__MOX_ID__:" followed by one or two message ids
// (is_message_id, one space apart) names the message and what it answers,
// and the one line feed that ends every framed text is dropped.
// A frame is held to the rules of a message from another machine: nullopt
// (refused) when the text is not valid UTF-8, the sender fails
// is_valid_sender(), or the body is blank. The body keeps the text's buffer.
std::optional<ReceivedMessage> parse_framed_text(std::string framed);

enum class FrameEnd {
  Closed,      // the sender closed the connection between frames
  TooLarge,    // the length prefix announced more than kMaxFrameBytes
  Broken,      // the connection ended or failed inside a frame
  TimedOut,    // the frame was not complete by its deadline
  OverBudget,  // the listener could not make room for the frame in time
  Cancelled,   // the listener called the reading off
};

// The bytes that the frames being read or kept may hold at once, across every
// connection of a listener, so that many senders cannot take all memory.
class ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ByteBudget(std::size_t cap) : cap_(cap) {}
  // Takes `size` bytes, waiting until others give enough back, `until`
  // passes or `cancel` is set; false (taking nothing) then, and at once when
  // `size` alone passes the cap.
  bool take(std::size_t size, Clock::time_point until = Clock::time_point::min(),
            const std::atomic<bool>* cancel = nullptr);
  void give_back(std::size_t size);

 private:
  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::size_t used_ = 0;
};

struct FrameLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  ByteBudget* budget = nullptr;  // none: no cap beyond kMaxFrameBytes
  // How long a frame may wait for room in the budget (never past the deadline).
  std::chrono::steady_clock::duration budget_wait{};
  // Once set, the reading stops within about 100 ms.
  const std::atomic<bool>* cancel = nullptr;
};

// Reads one frame and returns its framed text. With a budget, the announced
// length is taken from it before a byte of the text is read (the caller gives
// it back: text.size() bytes); memory is touched only as the bytes arrive.
std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream, const FrameLimits& limits = {});

// Keeps one message that arrived: true once it is safe (stored, or
// otherwise taken care of).
using MessageKeeper = std::function<bool(const ReceivedMessage&)>;

// The listening end of one accepted connection, the other half of
// deliver_over_tcp. A connection from a process of another user is reset
// unread. Otherwise its frames are read one after another, each within
// `frame_time` from when its reading begins, and each first waits (up to a
// second) for its announced length to be free in `budget`. Each frame is
// checked (parse_framed_text) and handed to `keep`; its bytes go back to the
// budget once the message has been kept and dropped. The connection closes in
// order (which its sender takes as delivery) only when the sender closed its
// side between frames after `keep` had taken every frame; any other end (a
// frame too large, refused, cut off, late, without room in the budget or
// cancelled, or `keep` failing) resets it, so that the sender keeps its
// message itself. Returns once the connection is closed; `cancel`, once set,
// ends it within about 100 ms unless `keep` is running.
void receive_messages(platform::TcpStream stream, std::chrono::steady_clock::duration frame_time,
                      ByteBudget& budget, const MessageKeeper& keep, const std::atomic<bool>* cancel = nullptr);

// Delivered: the listener took the message (it closed the connection in
// order after reading it). WriteFailed also covers a listener that reset the
// connection or did not close it in time: the message may not have been kept.
// ForeignListener: the address is held by another user's process, which must
// not read the message; nothing was written.
enum class TcpDelivery { Delivered, BadAddress, ConnectFailed, WriteFailed, ForeignListener };

// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when `from` is empty. A body
// that itself begins with "__REPLY_TO__:" always gets the reply-to line (with
// an empty `from` when there is no sender), so that no body is ever read back
// as a sender. Neither text is changed or checked.
std::string frame_message(std::string_view from, std::string_view body);

// The frame of a message with its ids, for a listener that reads them (one
// recorded by register_id_reader): the reply-to line, always present, then
// "__MOX_ID__:<id>" and, when it answers a message, " <reply_to>", then the
// body. A listener that does not know this line would show it as the body's
// first line, so it is sent only to those known to read it. Empty ids give
// frame_message(from, body).
std::string frame_message(std::string_view from, std::string_view body, const MessageIds& ids);

// Writes the length prefix and the framed text; the error is that of the
// first write that failed. A framed text of 4 GiB or more, which the prefix
// cannot express, is refused before anything is written.
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body);
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body, const MessageIds& ids);

// Parses `address` (no name resolution), connects within 2 seconds, checks
// that the listening end belongs to this user, writes one message, shuts down
// its sending side and waits up to 2 seconds for the listener's orderly close,
// which says that the listener has kept the message. A message that may be
// lost must go to the spool instead: the answer is Delivered only after that
// close, so at worst a message arrives twice, never not at all.
TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body);
// The same with the frame that carries `ids`.
TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body,
                             const MessageIds& ids);

}  // namespace mox
