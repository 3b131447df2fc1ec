/*
 * Launches the mox binary that sits beside the running test binary, either to its end with its
 * output captured or as a child handle left to the caller. Both ways go through start_program.
 * State that appears with a delay is polled for, not assumed.
 */
#include "cli/run_mox.hpp"

#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "stores/home.hpp"
#include "support/start_program.hpp"

namespace mox::testing {

std::filesystem::path mox_program() {
  const auto self = platform::current_executable();
  // The test's own extension is carried over: dir/tests.exe gives dir/mox.exe, and dir/tests gives
  // dir/mox.
  return self.parent_path() / path_from_text("mox" + path_to_text(self.extension()));
}

platform::Child start_mox(const std::vector<std::string>& args) { return start_program(mox_program(), args, false); }

MoxRun run_mox(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  auto child = start_program(mox_program(), args, input.has_value());
  if (input) child.write_input(*input);
  auto exit = child.drain_and_wait();
  if (!exit) throw std::runtime_error("cannot wait for mox: " + exit.error());
  return MoxRun{exit->code, exit->out, exit->err};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mox::testing
