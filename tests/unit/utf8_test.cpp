#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace mox {
namespace {

// Validation looks at ASCII a word of eight bytes at a time and decodes from
// the first byte that is not: a fault at, just before or just after a word's
// edge, or in the bytes left over after the last whole word, must still be
// found.
TEST(Utf8, ValidationFindsAFaultWhereverItStands) {
  const std::string ascii(40, 'a');
  const std::string faults[] = {"\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 23, 39, 40}) {
    for (const auto& fault : faults) {
      const auto text = ascii.substr(0, at) + fault + ascii.substr(at);
      EXPECT_FALSE(is_valid_utf8(text)) << "fault at " << at;
      EXPECT_FALSE(is_valid_utf8(ascii.substr(0, at) + fault)) << "fault ending the text at " << at;
    }
    EXPECT_TRUE(is_valid_utf8(ascii.substr(0, at))) << at;
    EXPECT_TRUE(is_valid_utf8(ascii.substr(0, at) + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6" + ascii.substr(at))) << at;
  }
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));  // NUL is ASCII
}

}  // namespace
}  // namespace mox
