/*
 * Starts a child process with up to three attempts, 100 ms apart, and hands its ownership to the
 * caller.
 */
#include "support/start_program.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "stores/home.hpp"

namespace mox::testing {

platform::Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              bool pipe_input) {
  constexpr int kTries = 3;
  // The loop has no end condition: it is left by returning the child or, after the third failure,
  // by throwing that attempt's error.
  for (int attempt = 1;; ++attempt) {
    auto child = platform::Child::start(path_to_text(program), args, pipe_input);
    if (child) return std::move(*child);
    // gtest reports an exception as the test's failure.
    if (attempt == kTries) throw std::runtime_error("cannot start " + path_to_text(program) + ": " + child.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace mox::testing
