#include "platform/socket_owner.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace mox::platform {
namespace {

// One end as /proc/net/tcp* writes it: the address as 32-bit words in the
// machine's byte order, each in 8 hex digits, a colon, the port in 4.
std::optional<SocketAddress> parse_end(const std::string& text, SocketAddress::Family family) {
  const std::size_t words = family == SocketAddress::Family::V4 ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
  SocketAddress end;
  end.family = family;
  try {
    for (std::size_t i = 0; i < words; ++i) {
      auto word = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
      std::memcpy(end.bytes.data() + i * 4, &word, 4);
    }
    end.port = static_cast<std::uint16_t>(std::stoul(text.substr(words * 8 + 1), nullptr, 16));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return end;
}

bool same_end(const SocketAddress& a, const SocketAddress& b) {
  return a.family == b.family && a.port == b.port && a.bytes == b.bytes;
}

// The uid of the row with these two ends, if the table lists one.
std::optional<unsigned long> row_uid(const char* table, SocketAddress::Family family,
                                     const SocketAddress& row_local, const SocketAddress& row_remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto l = parse_end(local, family);
    auto r = parse_end(remote, family);
    if (l && r && same_end(*l, row_local) && same_end(*r, row_remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace

SocketOwner connection_peer_owner(const SocketAddress& local, const SocketAddress& peer) {
  const bool v4 = local.family == SocketAddress::Family::V4;
  const char* table = v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (::access(table, R_OK) != 0) return SocketOwner::Unknown;  // no /proc (macOS)
  auto uid = row_uid(table, local.family, peer, local);
  // Both ends of a loopback connection are listed while either holds it; a
  // peer that is not listed is no process of this machine that we can vouch for.
  if (!uid) return SocketOwner::OtherUser;
  return *uid == ::geteuid() ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

}  // namespace mox::platform
