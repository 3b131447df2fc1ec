// One message to a listening agent over TCP: a 4-byte big-endian length and
// the framed text, on a connection of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace mox {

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
