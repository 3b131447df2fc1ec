/*
 * Hashes byte by byte, then writes hex from the last digit back.
 */
#include "base/fnv1a.hpp"

#include <cstdint>

namespace mox {

std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Unsigned, or bytes from 0x80 up could sign-extend and change the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(16, '0');
  for (auto digit = hex.rbegin(); digit != hex.rend(); ++digit, hash >>= 4) *digit = kDigits[hash & 0xF];
  return hex;
}

}  // namespace mox
