#include "platform/socket_owner.hpp"

#include "platform/process.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

namespace mox::platform {
namespace {

// The whole table of one family's connections with their owning processes.
std::optional<std::vector<unsigned char>> connection_table(ULONG family) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size);  // the table grew in between: ask again
  }
  return std::nullopt;
}

// Ports are kept in the low 16 bits in network byte order.
std::uint16_t port_of(DWORD raw) { return ntohs(static_cast<u_short>(raw)); }

std::optional<DWORD> owning_pid(const SocketAddress& row_local, const SocketAddress& row_remote) {
  if (row_local.family == SocketAddress::Family::V4) {
    auto buffer = connection_table(AF_INET);
    if (!buffer) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (std::memcmp(&row.dwLocalAddr, row_local.bytes.data(), 4) == 0 && port_of(row.dwLocalPort) == row_local.port &&
          std::memcmp(&row.dwRemoteAddr, row_remote.bytes.data(), 4) == 0 &&
          port_of(row.dwRemotePort) == row_remote.port) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  auto buffer = connection_table(AF_INET6);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, row_local.bytes.data(), 16) == 0 && port_of(row.dwLocalPort) == row_local.port &&
        std::memcmp(row.ucRemoteAddr, row_remote.bytes.data(), 16) == 0 &&
        port_of(row.dwRemotePort) == row_remote.port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

SocketOwner connection_peer_owner(const SocketAddress& local, const SocketAddress& peer) {
  auto pid = owning_pid(peer, local);
  // Where the system cannot name the owner (an emulation without process
  // tables), nothing can be said either way.
  if (!pid || *pid == 0) return SocketOwner::Unknown;
  // A process whose token we may not even query is not one of ours.
  return process_is_own_user(*pid).value_or(false) ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

}  // namespace mox::platform
