#include "base/message_id.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

namespace mox {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kIdLength = 26;
constexpr std::size_t kMaxIdLength = 64;

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string format_message_id(std::uint64_t unix_millis, const MessageIdEntropy& entropy) {
  // 128 bits, most significant first: the time in the high 48, the entropy
  // below it.
  std::array<std::uint8_t, 16> bits{};
  for (std::size_t i = 0; i < 6; ++i) bits[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  std::copy(entropy.begin(), entropy.end(), bits.begin() + 6);
  // 26 digits of 5 bits hold 130: the first digit takes the top 3 bits alone.
  std::string id;
  id.reserve(kIdLength);
  for (std::size_t digit = 0; digit < kIdLength; ++digit) {
    unsigned value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t bit = digit * 5 + k;  // of 130, the first two always 0
      if (bit < 2) continue;
      const std::size_t at = bit - 2;
      value = (value << 1) | ((bits[at / 8] >> (7 - at % 8)) & 1u);
    }
    // A digit with skipped leading bits still has its value in its low bits.
    id += kDigits[value];
  }
  return id;
}

std::string make_message_id() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::random_device random;
  MessageIdEntropy entropy{};
  for (std::size_t i = 0; i < entropy.size(); i += 2) {
    const auto word = random();
    entropy[i] = static_cast<std::uint8_t>(word);
    entropy[i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return format_message_id(static_cast<std::uint64_t>(std::max<std::int64_t>(millis.count(), 0)), entropy);
}

bool is_message_id(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdLength && std::all_of(text.begin(), text.end(), is_id_character);
}

}  // namespace mox
