#include "platform/console.hpp"

#include <csignal>

namespace mox::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void prepare_standard_streams() {
  // A reader that goes away (`mox listen alice | head -1`) must not kill the
  // process before it has withdrawn from the registry: a failed write is
  // noticed and handled instead.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace mox::platform
