/*
 * Builds the framed text of one message and sends it over TCP. framed_size must give exactly the
 * length that append_framed produces, since write_message puts the first into the prefix and the
 * second on the wire. deliver_over_tcp runs the steps in order (address, size, connection, write)
 * and turns the one that fails into a TcpDelivery value.
 */
#include "common/protocol.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/socket_address.hpp"

namespace mox {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::size_t kPrefixSize = 4;

std::size_t framed_size(std::string_view from, std::string_view body) {
  // The 1 is the line break after the id: from "ab" with body "hi" makes 13 + 2 + 1 + 2 + 1 = 19
  // bytes.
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
  // Most significant byte first: a size of 300 goes out as the bytes 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
  append_framed(wire, from, body);
  return stream.write_all(wire);
}

TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body) {
  auto target = parse_socket_address(address);
  if (!target) return TcpDelivery::BadAddress;
  // Tested before connecting, so that an oversized message opens no connection.
  if (!fits_prefix(framed_size(from, body))) return TcpDelivery::WriteFailed;
  auto stream = platform::TcpStream::connect(*target, kConnectTimeout);
  if (!stream) return TcpDelivery::ConnectFailed;
  return write_message(*stream, from, body) ? TcpDelivery::Delivered : TcpDelivery::WriteFailed;
}

}  // namespace mox
