/*
 * Turns raw bytes into base64 and back, messages into single lines, and looks up the typed fields
 * of a received message. The lookups share one helper that gives a null pointer for a missing name
 * or a message that is not an object, so callers get nullopt instead of an exception. A base64
 * field passes the string check first and then the strict decoder.
 */
#include "nats/helper_protocol.hpp"

#include <array>

namespace mox::nats::helper {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's value in the alphabet, -1 for any other byte.
constexpr std::array<int, 256> decoding_table() {
  // Indexed by the byte as unsigned, so bytes from 0x80 up stay in range. '=' is not in the
  // alphabet and so keeps -1.
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr auto kDecoding = decoding_table();

// The pointer goes into the message itself, so it holds only while that message lives unchanged.
const Json* field(const Json& message, std::string_view name) {
  if (!message.is_object()) return nullptr;
  auto found = message.find(std::string(name));
  return found == message.end() ? nullptr : &*found;
}

}  // namespace

std::string to_base64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, so "TWFu".
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text += kAlphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: "M" gives 0x4D0000, indexes 19 and 16, so "TQ==".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Only the end of the last group may hold padding; a '=' anywhere else finds -1 in the table
      // and the text is refused.
      const bool pad = last && j >= 4 - padding;
      const int value = pad ? 0 : kDecoding[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // "TQ==" keeps one byte of 0x4D0000; "TR==" gives 0x4D1000, whose low 16 bits are not zero,
    // and is refused.
    const std::size_t keep = last ? 3 - padding : 3;
    // Canonical only: the bits that padding leaves over are zero.
    if (keep < 3 && (group & ((1u << (8 * (3 - keep))) - 1)) != 0) return std::nullopt;
    for (std::size_t k = 0; k < keep; ++k) bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
  }
  return bytes;
}

std::string to_line(const Json& message) {
  // JSON escapes line breaks inside strings, so the one added here is the only one in the line.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> text_field(const Json& message, std::string_view name) {
  const Json* value = field(message, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> number_field(const Json& message, std::string_view name) {
  const Json* value = field(message, name);
  // The parser stores non-negative integers as unsigned, so -1 and 5.0 both give nullopt.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<bool> flag_field(const Json& message, std::string_view name) {
  const Json* value = field(message, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> bytes_field(const Json& message, std::string_view name) {
  const Json* value = field(message, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return from_base64(value->get_ref<const std::string&>());
}

}  // namespace mox::nats::helper
