// Who owns the socket at the other end of a TCP connection on this machine.
// Messages go to AI agents, so a connection from, or to, another user's
// process must not be taken for one of ours.
#pragma once

#include "base/socket_address.hpp"

namespace mox::platform {

enum class SocketOwner {
  ThisUser,   // a process of the user this process runs as
  OtherUser,  // a process of another user, or a socket no process of ours holds
  Unknown,    // the system offers no way to tell
};

// The owner of the socket whose ends are `peer` (its own end) and `local`
// (ours): the other end of a connection between two local processes.
// Linux asks the kernel's socket diagnostics for that one socket, and reads
// the socket tables in /proc/net/tcp and /proc/net/tcp6 when they give no
// answer; Windows asks for the owning process of the connection and compares
// its token's user with ours. Elsewhere (macOS) the answer is Unknown.
SocketOwner connection_peer_owner(const SocketAddress& local, const SocketAddress& peer);

}  // namespace mox::platform
