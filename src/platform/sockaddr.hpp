// SocketAddress to and from the system's socket address structures, written
// once for the bodies of net.hpp. The system's types come in as template
// arguments (they have the same member names everywhere), so this header
// needs none of the system's headers; ports are written in network order
// byte by byte for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/socket_address.hpp"

namespace mox::platform {

inline void store_port(void* field, std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                  static_cast<unsigned char>(port & 0xff)};
  std::memcpy(field, bytes, sizeof bytes);
}

inline std::uint16_t load_port(const void* field) {
  unsigned char bytes[2];
  std::memcpy(bytes, field, sizeof bytes);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Writes `address` into `storage` (a sockaddr_storage) as a V4 (sockaddr_in)
// or V6 (sockaddr_in6) structure and returns the size of the one written.
template <typename V4, typename V6, typename Storage>
std::size_t encode_sockaddr(const SocketAddress& address, Storage& storage, int af_inet, int af_inet6) {
  storage = Storage{};
  if (address.family == SocketAddress::Family::V4) {
    V4 in{};
    in.sin_family = static_cast<decltype(in.sin_family)>(af_inet);
    store_port(&in.sin_port, address.port);
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
    return sizeof in;
  }
  V6 in6{};
  in6.sin6_family = static_cast<decltype(in6.sin6_family)>(af_inet6);
  store_port(&in6.sin6_port, address.port);
  std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
  in6.sin6_scope_id = address.scope_id;
  std::memcpy(&storage, &in6, sizeof in6);
  return sizeof in6;
}

// Reads a V4 structure when the family of `storage` is `af_inet`, else a V6 one.
template <typename V4, typename V6, typename Storage>
SocketAddress decode_sockaddr(const Storage& storage, int af_inet) {
  SocketAddress address;
  if (storage.ss_family == af_inet) {
    V4 in{};
    std::memcpy(&in, &storage, sizeof in);
    address.family = SocketAddress::Family::V4;
    std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    address.port = load_port(&in.sin_port);
    return address;
  }
  V6 in6{};
  std::memcpy(&in6, &storage, sizeof in6);
  address.family = SocketAddress::Family::V6;
  std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
  address.port = load_port(&in6.sin6_port);
  address.scope_id = in6.sin6_scope_id;
  return address;
}

}  // namespace mox::platform
