// The wire format of a message to a listening agent: a 4-byte big-endian
// length, then that many bytes of framed text. Senders write one frame per
// connection of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

enum class TcpDelivery { Delivered, BadAddress, ConnectFailed, WriteFailed };

// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when `from` is empty. Neither
// text is changed or checked.
std::string frame_message(std::string_view from, std::string_view body);

// Writes the length prefix and the framed text; the error is that of the
// first write that failed. A framed text of 4 GiB or more, which the prefix
// cannot express, is refused before anything is written.
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body);

// Parses `address` (no name resolution), connects within 2 seconds, writes one
// message and closes without reading or shutting down.
TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body);

}  // namespace mox
