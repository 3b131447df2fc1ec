/*
 * Looks the first argument up in kCommands once, at construction; an unknown word, like an empty
 * list, leaves named_ empty, which contains() takes as every command.
 */
#include "cli/reachable.hpp"

#include <algorithm>

#include "cli/commands.hpp"

namespace mox::cli {

ReachableCommands::ReachableCommands(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  const auto named = std::ranges::find(kCommands, std::string_view(arguments.front()), &Command::name);
  if (named != std::ranges::end(kCommands)) named_ = arguments.front();
}

bool ReachableCommands::contains(std::string_view command) const {
  return named_.empty() || command == named_;
}

}  // namespace mox::cli
