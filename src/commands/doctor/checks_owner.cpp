// The doctor's check of who owns the home and its perches: every command
// refuses a home or perch of another user's, so the doctor names each one.
#include <string>
#include <vector>

#include "commands/doctor/doctor.hpp"
#include "platform/files.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"

namespace mox {

std::vector<CheckResult> check_owners(const Home& home) {
  if (auto owner = platform::other_users_owner(home.root())) {
    return {{"home owner", path_to_text(home.root()) + " belongs to " + *owner +
                               ": mox refuses it; set JARN_HOME to a home of your own",
             CheckStatus::Fail}};
  }
  std::vector<CheckResult> results;
  auto perches = list_subdirectories(home.moxery());
  for (const auto& perch : perches.value_or(std::vector<std::filesystem::path>{})) {
    if (auto owner = platform::other_users_owner(perch)) {
      results.push_back({"owner:" + path_to_text(perch.filename()),
                         "belongs to " + *owner + ": mox refuses this perch (only its owner can remove it)",
                         CheckStatus::Fail});
    }
  }
  return results;
}

}  // namespace mox
