// Walking the tree of processes upwards, from a process to those that
// started it.
#pragma once

#include <cstdint>
#include <vector>

namespace mox {

// `pid`'s parent, its parent's parent, and so on, nearest first, as far as
// the system tells (at most 64 steps, so a loop of reused ids on Windows
// ends too).
std::vector<std::uint32_t> ancestors_of(std::uint32_t pid);

// Whether `ancestor` is among ancestors_of(pid).
bool is_ancestor(std::uint32_t ancestor, std::uint32_t pid);

}  // namespace mox
