#include "base/utf8.hpp"

#include <iterator>

#include <utf8.h>

namespace mox {

bool is_valid_utf8(std::string_view bytes) {
  return utf8::is_valid(bytes.begin(), bytes.end());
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

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace mox
