#include "stores/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/socket_address.hpp"
#include "base/utf8.hpp"

namespace mox {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::size_t kPrefixSize = 4;

std::size_t framed_size(std::string_view from, std::string_view body) {
  std::size_t reply_line = from.empty() ? 0 : kReplyTo.size() + from.size() + 1;
  return reply_line + body.size() + 1;
}

bool fits_prefix(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

void append_framed(std::string& out, std::string_view from, std::string_view body) {
  if (!from.empty()) {
    out += kReplyTo;
    out += from;
    out += '\n';
  }
  out += body;
  out += '\n';
}

// Reads until `size` bytes are in `buffer` or the stream ends or fails;
// returns how many arrived.
std::size_t read_up_to(platform::TcpStream& stream, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = stream.read_some(buffer + done, size - done);
    if (!got || *got == 0) break;
    done += *got;
  }
  return done;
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

std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream) {
  unsigned char prefix[4];
  auto got = read_up_to(stream, reinterpret_cast<char*>(prefix), sizeof prefix);
  if (got == 0) return std::unexpected(FrameEnd::Closed);
  if (got < sizeof prefix) return std::unexpected(FrameEnd::Broken);
  const std::uint32_t length = decode_length(prefix);
  if (length > kMaxFrameBytes) return std::unexpected(FrameEnd::TooLarge);

  std::string text;
  char chunk[64 * 1024];
  while (text.size() < length) {
    auto want = std::min<std::size_t>(sizeof chunk, length - text.size());
    auto arrived = stream.read_some(chunk, want);
    if (!arrived || *arrived == 0) return std::unexpected(FrameEnd::Broken);
    text.append(chunk, *arrived);
  }
  return text;
}

TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body) {
  auto target = parse_socket_address(address);
  if (!target) return TcpDelivery::BadAddress;
  if (!fits_prefix(framed_size(from, body))) return TcpDelivery::WriteFailed;
  auto stream = platform::TcpStream::connect(*target, kConnectTimeout);
  if (!stream) return TcpDelivery::ConnectFailed;
  return write_message(*stream, from, body) ? TcpDelivery::Delivered : TcpDelivery::WriteFailed;
}

}  // namespace mox
