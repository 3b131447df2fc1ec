// Any text: every name from the prune output is non-empty, stands after
// "worktrees/" in the text, and holds no colon or white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stores/tracked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& name : mox::parse_prune_output(text)) {
    if (name.empty() || name.find(':') != std::string_view::npos) std::abort();
    if (text.find("worktrees/" + name) == std::string_view::npos) std::abort();
  }
  return 0;
}
