/*
 * Follows parent process ids upwards into a bounded chain, nearest first, and answers ancestry
 * questions by searching that chain.
 */
#include "stores/process_tree.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace mox {

std::vector<std::uint32_t> ancestors_of(std::uint32_t pid) {
  constexpr std::size_t kMaxDepth = 64;
  std::vector<std::uint32_t> chain;
  for (auto parent = platform::parent_process_id(pid); parent && chain.size() < kMaxDepth;
       parent = platform::parent_process_id(*parent)) {
    // The starting process never enters its own chain, and a repeated id ends the walk: parents 7,
    // 9, 7 give 7, 9.
    if (*parent == pid || std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
    chain.push_back(*parent);
  }
  return chain;
}

bool is_ancestor(std::uint32_t ancestor, std::uint32_t pid) {
  auto chain = ancestors_of(pid);
  return std::find(chain.begin(), chain.end(), ancestor) != chain.end();
}

}  // namespace mox
