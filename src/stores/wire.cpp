#include "stores/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "platform/socket_owner.hpp"

namespace mox {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::milliseconds kCloseTimeout{2000};
constexpr std::size_t kPrefixSize = 4;

// A body that begins like a reply-to line would be read back as one, naming
// a sender that never sent it; such a body gets a reply-to line of its own,
// with an empty sender, which every listener reads as "no sender".
bool needs_reply_line(std::string_view from, std::string_view body) {
  return !from.empty() || body.starts_with(kReplyTo);
}

std::size_t framed_size(std::string_view from, std::string_view body) {
  std::size_t reply_line = needs_reply_line(from, body) ? kReplyTo.size() + from.size() + 1 : 0;
  return reply_line + body.size() + 1;
}

bool fits_prefix(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

void append_framed(std::string& out, std::string_view from, std::string_view body) {
  if (needs_reply_line(from, body)) {
    out += kReplyTo;
    out += from;
    out += '\n';
  }
  out += body;
  out += '\n';
}

using Clock = std::chrono::steady_clock;

// Reads up to `size` bytes once some arrive, or fails at the deadline.
std::expected<std::size_t, FrameEnd> read_by(platform::TcpStream& stream, char* buffer, std::size_t size,
                                             Clock::time_point deadline) {
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto ready = stream.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready) return std::unexpected(FrameEnd::Broken);
    if (!*ready) return std::unexpected(FrameEnd::TimedOut);
  }
  auto got = stream.read_some(buffer, size);
  if (!got) return std::unexpected(FrameEnd::Broken);
  return *got;
}

// Reads until `size` bytes are in `buffer`, the stream ends, or the deadline
// passes; how many arrived.
std::expected<std::size_t, FrameEnd> read_up_to(platform::TcpStream& stream, char* buffer, std::size_t size,
                                                Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read_by(stream, buffer + done, size - done, deadline);
    if (!got) return got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// After our FIN the listener reads the end of the frame and closes: an
// orderly close (a read of 0 bytes) within the time limit. A reset, an error
// or silence means the message may not have been kept.
bool closed_in_order(platform::TcpStream& stream) {
  if (!stream.shutdown_write()) return false;
  const auto deadline = Clock::now() + kCloseTimeout;
  char discard[512];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto ready = stream.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready || !*ready) return false;
    auto got = stream.read_some(discard, sizeof discard);
    if (!got) return false;
    if (*got == 0) return true;
  }
}

std::uint32_t decode_length(const unsigned char (&prefix)[4]) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

}  // namespace

std::string frame_message(std::string_view from, std::string_view body) {
  std::string framed;
  framed.reserve(framed_size(from, body));
  append_framed(framed, from, body);
  return framed;
}

// The prefix and the text go out in one buffer, so that a short message
// leaves in one segment instead of two that Nagle's algorithm would hold apart.
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body) {
  auto size = framed_size(from, body);
  if (!fits_prefix(size)) {
    return std::unexpected("message of " + std::to_string(size) +
                           " bytes is too long for its 32-bit length prefix");
  }
  std::string wire;
  wire.reserve(kPrefixSize + size);
  for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
  append_framed(wire, from, body);
  return stream.write_all(wire);
}

ReceivedMessage parse_framed_text(std::string_view framed) {
  if (framed.ends_with('\n')) framed.remove_suffix(1);
  std::string_view from;
  if (framed.starts_with(kReplyTo)) {
    auto end = framed.find('\n');
    if (end != std::string_view::npos) {
      from = framed.substr(kReplyTo.size(), end - kReplyTo.size());
      framed.remove_prefix(end + 1);
    }
  }
  return ReceivedMessage{lossy_utf8(from), lossy_utf8(framed)};
}

bool ByteBudget::take(std::size_t size) {
  auto used = used_.load();
  do {
    if (size > cap_ || used > cap_ - size) return false;
  } while (!used_.compare_exchange_weak(used, used + size));
  return true;
}

void ByteBudget::give_back(std::size_t size) { used_ -= size; }

std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream, const FrameLimits& limits) {
  unsigned char prefix[4];
  auto got = read_up_to(stream, reinterpret_cast<char*>(prefix), sizeof prefix, limits.deadline);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(FrameEnd::Closed);
  if (*got < sizeof prefix) return std::unexpected(FrameEnd::Broken);
  const std::uint32_t length = decode_length(prefix);
  if (length > kMaxFrameBytes) return std::unexpected(FrameEnd::TooLarge);

  std::string text;
  char chunk[64 * 1024];
  auto give_back = [&] {
    if (limits.budget != nullptr) limits.budget->give_back(text.size());
  };
  while (text.size() < length) {
    auto want = std::min<std::size_t>(sizeof chunk, length - text.size());
    auto arrived = read_by(stream, chunk, want, limits.deadline);
    if (!arrived || *arrived == 0) {
      give_back();
      return std::unexpected(arrived ? FrameEnd::Broken : arrived.error());
    }
    if (limits.budget != nullptr && !limits.budget->take(*arrived)) {
      give_back();
      return std::unexpected(FrameEnd::OverBudget);
    }
    text.append(chunk, *arrived);
  }
  return text;
}

// The reset is set up front (and inherited from the listening socket before
// that): a listener that dies before it has kept a frame resets too, rather
// than closing in order with nothing left unread.
void receive_messages(platform::TcpStream stream, Clock::duration frame_time, ByteBudget& budget,
                      const MessageKeeper& keep) {
  stream.set_reset_on_close(true);
  if (platform::connection_peer_owner(stream.local_address(), stream.peer_address()) ==
      platform::SocketOwner::OtherUser) {
    return;
  }
  for (;;) {
    auto frame = read_frame(stream, FrameLimits{Clock::now() + frame_time, &budget});
    if (!frame) {
      if (frame.error() == FrameEnd::Closed) stream.set_reset_on_close(false);  // every frame is kept
      return;
    }
    const bool kept = keep(parse_framed_text(*frame));
    budget.give_back(frame->size());
    if (!kept) return;
  }
}

TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body) {
  auto target = parse_socket_address(address);
  if (!target) return TcpDelivery::BadAddress;
  if (!fits_prefix(framed_size(from, body))) return TcpDelivery::WriteFailed;
  auto stream = platform::TcpStream::connect(*target, kConnectTimeout);
  if (!stream) return TcpDelivery::ConnectFailed;
  // The port of a listener that has gone may since be held by anyone.
  if (platform::connection_peer_owner(stream->local_address(), stream->peer_address()) ==
      platform::SocketOwner::OtherUser) {
    return TcpDelivery::ForeignListener;
  }
  if (!write_message(*stream, from, body)) return TcpDelivery::WriteFailed;
  return closed_in_order(*stream) ? TcpDelivery::Delivered : TcpDelivery::WriteFailed;
}

}  // namespace mox
