// The one exception of the library: a condition that ends the running command.
#pragma once

#include <stdexcept>
#include <string>

namespace mox {

// Carries "<fixed text>: <system error description>". It never escapes a
// self-check scenario or the command line's main.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Throws FatalError with `fixed_text`, ": " and `reason`.
[[noreturn]] inline void fatal(const std::string& fixed_text, const std::string& reason) {
  throw FatalError(fixed_text + ": " + reason);
}

}  // namespace mox
