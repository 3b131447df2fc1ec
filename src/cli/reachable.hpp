// Which commands a command line can reach. Declaring a command's options
// costs more than the work of a short `mox send`, so main declares only these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mox::cli {

class ReachableCommands {
 public:
  // `arguments` without the program name.
  explicit ReachableCommands(const std::vector<std::string>& arguments);

  // True for the command that the first word names, and for every command
  // when the first word names none (--help lists them all, and a usage error
  // must tell a misplaced word from an unknown command).
  bool contains(std::string_view command) const;

 private:
  std::string named_;  // empty: all
};

}  // namespace mox::cli
