#include "cli/run_mox.hpp"

#include <stdexcept>
#include <thread>

#include "common/moxery.hpp"
#include "platform/process.hpp"

namespace mox::testing {

std::filesystem::path mox_program() {
  const auto self = platform::current_executable();
  return self.parent_path() / path_from_text("mox" + path_to_text(self.extension()));
}

platform::Child start_mox(const std::vector<std::string>& args) {
  auto child = platform::Child::start(path_to_text(mox_program()), args, false);
  // gtest reports an exception as the test's failure.
  if (!child) throw std::runtime_error("cannot start mox: " + child.error());
  return std::move(*child);
}

MoxRun run_mox(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  auto child = platform::Child::start(path_to_text(mox_program()), args, input.has_value());
  if (!child) throw std::runtime_error("cannot start mox: " + child.error());
  if (input) child->write_input(*input);
  auto exit = child->drain_and_wait();
  if (!exit) throw std::runtime_error("cannot wait for mox: " + exit.error());
  return MoxRun{exit->code, exit->out, exit->err};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mox::testing
