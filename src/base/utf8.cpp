#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <utf8.h>

namespace mox {

namespace {

// The length of `bytes`' leading run of ASCII, looked at eight bytes at a
// time: nearly every message, id and name is ASCII through and through, and
// checking it byte by byte as a decoder does is most of what reading a full
// inbox costs.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (std::uint64_t word; at + sizeof word <= bytes.size(); at += sizeof word) {
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (word & kHighBits) break;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto rest = bytes.substr(ascii_prefix(bytes));
  return utf8::is_valid(rest.begin(), rest.end());
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out), 0xFFFD);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

namespace {

// Whether the code point that `step` decodes is white space; invalid bytes
// are not.
template <typename Step>
bool whitespace_at(Step step) {
  try {
    return is_unicode_whitespace(step());
  } catch (const utf8::exception&) {
    return false;
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end) {
    auto next = begin;
    if (!whitespace_at([&] { return utf8::next(next, end); })) break;
    begin = next;
  }
  while (end != begin) {
    auto prior = end;
    if (!whitespace_at([&] { return utf8::prior(prior, begin); })) break;
    end = prior;
  }
  return std::string_view(begin, end);
}

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

namespace {

bool is_non_printing(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kRanges[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x034F, 0x034F},   {0x061C, 0x061C},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFC},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the noncharacters at the end of every plane
  for (const auto& range : kRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return is_unicode_whitespace(c);
}

}  // namespace

bool is_printable_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (auto it = text.begin(); it != text.end();) {
    if (is_non_printing(utf8::unchecked::next(it))) return false;
  }
  return true;
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace mox
