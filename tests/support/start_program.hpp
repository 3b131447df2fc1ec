// Starting the tests' child processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace mox::testing {

// Starts `program` with `args`; throws (failing the test) when it cannot.
//
// Wine now and then fails to start a process on a loaded machine: the new
// process dies before any of its code runs, and the start reports
// "Internal error.". Such a start is tried again, twice at most. Nothing of
// the program ran, so the test sees no difference; a start that fails for a
// real reason fails every time.
platform::Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              bool pipe_input);

}  // namespace mox::testing
