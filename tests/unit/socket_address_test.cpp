/*
 * Checks the reading and writing of numeric socket addresses against tables of text. Two small
 * builders make the expected values from numbers, so the parser is compared with addresses it had
 * no part in making. Accepted forms are compared by value, refused forms need just an empty
 * result, and the writing test feeds its output back to the parser.
 */
#include <gtest/gtest.h>

#include "base/socket_address.hpp"

namespace mox {
namespace {

using Family = SocketAddress::Family;
using Bytes = std::array<std::uint8_t, 16>;

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  // The address takes the first four bytes; the other twelve are left zero by the initializer, and
  // the zone is 0.
  return SocketAddress{Family::V4, Bytes{a, b, c, d}, port, 0};
}

SocketAddress v6(std::initializer_list<std::uint16_t> groups, std::uint16_t port, std::uint32_t zone = 0) {
  SocketAddress address{Family::V6, {}, port, zone};
  std::size_t i = 0;
  for (auto group : groups) {
    // High byte first: 0xfe80 is stored as 0xfe, 0x80. Eight groups fill the 16 bytes, and there
    // is room for no more.
    address.bytes[i++] = static_cast<std::uint8_t>(group >> 8);
    address.bytes[i++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return address;
}

TEST(SocketAddress, ReadsNumericAddressesWithPorts) {
  struct Case {
    const char* text;
    SocketAddress address;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", v4(127, 0, 0, 1, 4000)},
      {"0.0.0.0:0", v4(0, 0, 0, 0, 0)},
      {"255.255.255.255:65535", v4(255, 255, 255, 255, 65535)},
      {"10.20.30.40:0080", v4(10, 20, 30, 40, 80)},  // a port may have leading zeros
      {"[::1]:4000", v6({0, 0, 0, 0, 0, 0, 0, 1}, 4000)},
      {"[::]:1", v6({0, 0, 0, 0, 0, 0, 0, 0}, 1)},
      {"[1:2:3:4:5:6:7:8]:9", v6({1, 2, 3, 4, 5, 6, 7, 8}, 9)},
      {"[1::]:1", v6({1, 0, 0, 0, 0, 0, 0, 0}, 1)},
      {"[1:2:3:4:5:6:7::]:1", v6({1, 2, 3, 4, 5, 6, 7, 0}, 1)},
      {"[::2:3:4:5:6:7:8]:1", v6({0, 2, 3, 4, 5, 6, 7, 8}, 1)},
      {"[1:2::7:8]:1", v6({1, 2, 0, 0, 0, 0, 7, 8}, 1)},
      {"[ABCD:ef01:0000:00a::]:1", v6({0xabcd, 0xef01, 0, 0xa, 0, 0, 0, 0}, 1)},
      {"[::ffff:1.2.3.4]:5", v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, 5)},
      {"[::1.2.3.4]:5", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 5)},
      {"[1:2:3:4:5:6:1.2.3.4]:5", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, 5)},
      {"[fe80::1%2]:4000", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4000, 2)},
      {"[::1%4294967295]:1", v6({0, 0, 0, 0, 0, 0, 0, 1}, 1, 4294967295u)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.address) << c.text;
  }
}

TEST(SocketAddress, RefusesEverythingElse) {
  // Several numbers miss their limit by one: 65536 for a port, 256 for an IPv4 part, 4294967296
  // for a zone. Digits must be ASCII, and signs, spaces and hexadecimal ports are refused.
  const char* cases[] = {
      "",
      "127.0.0.1",               // no port
      "127.0.0.1:",              // empty port
      "127.0.0.1:4000 ",         // trailing space
      " 127.0.0.1:4000",         // leading space
      "localhost:4000",          // names are never resolved
      "127.0.0.1:65536",         // port out of range
      "127.0.0.1:99999999999999999999",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:0x50",
      "127.0.0.1:80:81",
      "01.2.3.4:1",              // leading zeros could be read as octal
      "1.2.3.04:1",
      "00.0.0.0:1",
      "256.1.1.1:1",
      "1.2.3:1",
      "1.2.3.4.5:1",
      "1..3.4:1",
      "1.2.3.4.:1",
      "::1:4000",                // IPv6 needs brackets
      "[::1]",
      "[::1]:",
      "[::1]4000",
      "[::1:4000",
      "::1]:4000",
      "[127.0.0.1]:1",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4:5:6:7]:1",       // too few groups without "::"
      "[1::2::3]:1",
      "[:::]:1",
      "[:1::]:1",
      "[12345::]:1",
      "[g::]:1",
      "[1.2.3.4::]:1",           // an IPv4 part only at the end
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[::ffff:1.2.3.4:5]:1",
      "[::ffff:1.2.3.256]:1",
      "[::1%]:1",
      "[::1%eth0]:1",            // zones are numbers only
      "[::1%4294967296]:1",
      "[fe80::1]%2:1",
      "[ ::1]:1",
      "[::1] :1",
      "1.2.3.4:\xef\xbc\x91",     // a full-width digit
  };
  for (const char* text : cases) EXPECT_FALSE(parse_socket_address(text)) << '"' << text << '"';
}

TEST(SocketAddress, WritesTheRecommendedTextForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // [1:0:0:2:0:0:0:3] has runs of two and three zero groups, and the three become ::. Letters come
  // out in lower case without leading zeros, and an address under ::ffff: gets a dotted tail even
  // when it was read as hexadecimal groups.
  const Case cases[] = {
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"10.20.30.40:0080", "10.20.30.40:80"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::]:0", "[::]:0"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},        // the longest run of zeros
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},      // the first of equal runs
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},   // a single zero group stays
      {"[1:2:3:4:5:6:7:0]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[1:2:3:4:5:6:0:0]:1", "[1:2:3:4:5:6::]:1"},
      {"[FE80:0000::00A%2]:3", "[fe80::a%2]:3"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[::ffff:0102:0304]:5", "[::ffff:1.2.3.4]:5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(to_text(*parsed), c.out) << c.in;
    // Parsing what was written must give the same address back, zone included.
    EXPECT_EQ(parse_socket_address(to_text(*parsed)), parsed) << c.in;
  }
}

}  // namespace
}  // namespace mox
