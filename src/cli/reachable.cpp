#include "cli/reachable.hpp"

#include <algorithm>
#include <array>

namespace mox::cli {
namespace {

constexpr std::array<std::string_view, 9> kCommands = {"send", "recv",  "listen", "whoami", "list",
                                                       "stop", "doctor", "mcp",    "relay"};

}  // namespace

ReachableCommands::ReachableCommands(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && std::ranges::find(kCommands, arguments.front()) != kCommands.end()) {
    named_ = arguments.front();
  }
}

bool ReachableCommands::contains(std::string_view command) const {
  return named_.empty() || command == named_;
}

}  // namespace mox::cli
