// Running the built mox command as a separate process, the way a user or an
// agent runs it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child.hpp"

namespace mox::testing {

// The mox executable, built beside this test program.
std::filesystem::path mox_program();

struct MoxRun {
  int code;
  std::string out;
  std::string err;
};

// Runs mox with `args` (and `input` on its standard input, when given) to its
// end. The environment, JARN_HOME included, is the test's own.
MoxRun run_mox(const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt);

// Starts mox with `args` and leaves it running; the caller reaps it.
platform::Child start_mox(const std::vector<std::string>& args);

// Polls `condition` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace mox::testing
