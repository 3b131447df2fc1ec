// A stable name for a text: FNV-1a, 64 bits, as hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace mox {

// Sixteen lower-case hexadecimal digits of the FNV-1a hash of `text`, the
// same on every run and every system. Not a secret and not proof against
// collisions made on purpose: it names things, it does not guard them.
std::string fnv1a_hex(std::string_view text);

}  // namespace mox
