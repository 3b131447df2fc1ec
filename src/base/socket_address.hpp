// Numeric socket addresses: "127.0.0.1:4000" or "[::1]:4000" (with an
// optional numeric zone, "[fe80::1%2]:4000"). Never a host name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

struct SocketAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; V4 uses the first 4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // V6 zone

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses exactly one socket address with nothing around it; no name
// resolution ever happens.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The text form that parse_socket_address reads back.
std::string to_text(const SocketAddress& address);

}  // namespace mox
