// One message to a listening agent over TCP: a 4-byte big-endian length and
// the framed text, on a connection of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace mox {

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

// Writes the length prefix and the framed text; the error is that of the
// first write that failed. A framed text of 4 GiB or more, which the prefix
// cannot express, is refused before anything is written.
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body);

// Parses `address` (no name resolution), connects within 2 seconds, checks
// that the listening end belongs to this user, writes one message, shuts down
// its sending side and waits up to 2 seconds for the listener's orderly close,
// which says that the listener has kept the message. A message that may be
// lost must go to the spool instead: the answer is Delivered only after that
// close, so at worst a message arrives twice, never not at all.
TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body);

}  // namespace mox
