#include "platform/socket_owner.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#if defined(__linux__)
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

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

#if defined(__linux__)
// The uid of the TCP socket with these two ends, asked of the kernel's socket
// diagnostics (as `ss` does): one look-up, where reading /proc/net/tcp makes
// the kernel walk and print every TCP socket of the machine (0.4 ms with a
// few dozen, and more with each). nullopt when the kernel gives no answer: no
// such socket, or no diagnostics here (a kernel without them answers as if
// there were no such socket).
std::optional<unsigned long> diagnosed_uid(const SocketAddress& own_end, const SocketAddress& other_end) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  const bool v4 = own_end.family == SocketAddress::Family::V4;
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(own_end.port);
  request.body.id.idiag_dport = htons(other_end.port);
  std::memcpy(request.body.id.idiag_src, own_end.bytes.data(), v4 ? 4 : 16);
  std::memcpy(request.body.id.idiag_dst, other_end.bytes.data(), v4 ? 4 : 16);
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[1024];
  ssize_t got = -1;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    do {
      got = ::recv(diag, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(diag);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (got < 0 || !NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // NLMSG_ERROR among others
  }
  // Where no connection has these ends the kernel answers with a socket
  // listening on `own_end`, which is not the one asked about.
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->id.idiag_dport != request.body.id.idiag_dport ||
      std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, sizeof found->id.idiag_dst) != 0) {
    return std::nullopt;
  }
  return found->idiag_uid;
}
#else
std::optional<unsigned long> diagnosed_uid(const SocketAddress&, const SocketAddress&) { return std::nullopt; }
#endif

}  // namespace

SocketOwner connection_peer_owner(const SocketAddress& local, const SocketAddress& peer) {
  auto uid = diagnosed_uid(peer, local);
  if (!uid) {  // no answer is no verdict: the tables tell
    const bool v4 = local.family == SocketAddress::Family::V4;
    const char* table = v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
    if (::access(table, R_OK) != 0) return SocketOwner::Unknown;  // no /proc (macOS)
    uid = row_uid(table, local.family, peer, local);
  }
  // Both ends of a loopback connection are listed while either holds it; a
  // peer that is not listed is no process of this machine that we can vouch for.
  if (!uid) return SocketOwner::OtherUser;
  return *uid == ::geteuid() ? SocketOwner::ThisUser : SocketOwner::OtherUser;
}

}  // namespace mox::platform
