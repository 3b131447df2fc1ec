#include "base/socket_address.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace mox {
namespace {

// A cursor over the text. Every read either consumes what it recognises or
// leaves the position where it was, so alternatives can be tried in turn.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char wanted) {
    if (at_end() || text_[pos_] != wanted) return false;
    ++pos_;
    return true;
  }

  // An unsigned number of `radix` 10 or 16, at most `max_digits` digits
  // (0: any number), not above `max`. Without `zero_prefix` a number of more
  // than one digit may not start with 0, so "010" is never read as octal.
  std::optional<std::uint32_t> read_number(unsigned radix, std::size_t max_digits, std::uint32_t max,
                                           bool zero_prefix) {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (!at_end() && (max_digits == 0 || digits < max_digits)) {
      auto digit = digit_value(text_[pos_], radix);
      if (!digit) break;
      value = value * radix + *digit;
      if (value > max) return rewind(start);
      ++pos_;
      ++digits;
    }
    if (digits == 0) return rewind(start);
    if (!zero_prefix && digits > 1 && text_[start] == '0') return rewind(start);
    return static_cast<std::uint32_t>(value);
  }

  // Four decimal parts from 0 to 255 joined by dots, without leading zeros.
  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    std::size_t start = pos_;
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
      if (i > 0 && !read_char('.')) return rewind(start);
      auto part = read_number(10, 3, 255, false);
      if (!part) return rewind(start);
      octets[i] = static_cast<std::uint8_t>(*part);
    }
    return octets;
  }

  // Eight groups of up to four hex digits, with at most one "::" standing for
  // one or more zero groups, and optionally a dotted IPv4 address in place of
  // the last two groups.
  std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
    std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_ipv4] = read_groups(head.data(), head.size());
    if (head_size == head.size()) return to_bytes(head);
    if (head_ipv4 || !read_char(':') || !read_char(':')) return rewind(start);
    // The "::" stands for at least one group, so at most seven follow it
    // together with the ones before.
    std::array<std::uint16_t, 7> tail{};
    auto tail_size = read_groups(tail.data(), head.size() - head_size - 1).first;
    for (std::size_t i = 0; i < tail_size; ++i) head[head.size() - tail_size + i] = tail[i];
    return to_bytes(head);
  }

 private:
  static std::optional<unsigned> digit_value(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (radix == 16 && c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (radix == 16 && c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
  }

  std::nullopt_t rewind(std::size_t position) {
    pos_ = position;
    return std::nullopt;
  }

  // Reads up to `limit` colon-separated groups into `groups`. Returns how many
  // were read and whether the last two came from an embedded IPv4 address,
  // which ends the run.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      std::size_t before = pos_;
      bool separated = i == 0 || read_char(':');
      if (separated && i + 1 < limit) {
        if (auto v4 = read_ipv4()) {
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
      }
      auto group = separated ? read_number(16, 4, 0xffff, true) : std::nullopt;
      if (!group) {
        pos_ = before;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*group);
    }
    return {limit, false};
  }

  static std::array<std::uint8_t, 16> to_bytes(const std::array<std::uint16_t, 8>& groups) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return bytes;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::uint16_t> read_port(Reader& reader) {
  if (!reader.read_char(':')) return std::nullopt;
  auto port = reader.read_number(10, 0, 0xffff, true);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<SocketAddress> read_v4(Reader& reader) {
  auto octets = reader.read_ipv4();
  if (!octets) return std::nullopt;
  auto port = read_port(reader);
  if (!port) return std::nullopt;
  SocketAddress address;
  address.family = SocketAddress::Family::V4;
  for (std::size_t i = 0; i < octets->size(); ++i) address.bytes[i] = (*octets)[i];
  address.port = *port;
  return address;
}

std::optional<SocketAddress> read_v6(Reader& reader) {
  if (!reader.read_char('[')) return std::nullopt;
  auto bytes = reader.read_ipv6();
  if (!bytes) return std::nullopt;
  std::uint32_t scope_id = 0;
  if (reader.read_char('%')) {
    auto zone = reader.read_number(10, 0, 0xffffffff, true);
    if (!zone) return std::nullopt;
    scope_id = *zone;
  }
  if (!reader.read_char(']')) return std::nullopt;
  auto port = read_port(reader);
  if (!port) return std::nullopt;
  return SocketAddress{SocketAddress::Family::V6, *bytes, *port, scope_id};
}

std::string hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

std::string ipv4_text(const std::uint8_t* octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
         "." + std::to_string(octets[3]);
}

// The recommended text form (RFC 5952): lower-case hex without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) as
// "::", and IPv4-mapped addresses with their IPv4 part dotted.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, bytes.begin())) return "::ffff:" + ipv4_text(&bytes[12]);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  std::size_t best_start = 0, best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  if (best_length < 2) best_length = 0;

  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (best_length != 0 && i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += hex(groups[i]);
  }
  return text;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  Reader reader(text);
  auto address = text.starts_with('[') ? read_v6(reader) : read_v4(reader);
  if (!address || !reader.at_end()) return std::nullopt;
  return address;
}

std::string to_text(const SocketAddress& address) {
  auto port = ":" + std::to_string(address.port);
  if (address.family == SocketAddress::Family::V4) return ipv4_text(address.bytes.data()) + port;
  auto zone = address.scope_id != 0 ? "%" + std::to_string(address.scope_id) : std::string();
  return "[" + ipv6_text(address.bytes) + zone + "]" + port;
}

}  // namespace mox
