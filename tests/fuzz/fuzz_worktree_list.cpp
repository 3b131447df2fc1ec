// Any text: every entry of the worktree list has a path from a "worktree " line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stores/tracked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : mox::parse_worktree_list(text)) {
    if (text.find("worktree " + entry.path) == std::string_view::npos) std::abort();
    if (entry.branch) (void)mox::classify_branch(*entry.branch);
  }
  return 0;
}
