/*
 * Checks how a folder name becomes a perch id, and that the ids made from the listed folders pass
 * both id checks.
 */
#include <gtest/gtest.h>

#include "commands/hosts/session_perch.hpp"
#include "stores/perch.hpp"

namespace mox {
namespace {

TEST(SessionPerch, MakesAValidIdFromTheProjectFolder) {
  struct Case {
    const char* folder;
    const char* id;
  };
  // A run of other characters becomes one dash, none is left at either end, and 36 characters are
  // cut to 32; a name with nothing usable becomes agent.
  const Case cases[] = {
      {"mox", "mox"},
      {"My Project (old)", "my-project-old"},
      {"..hidden", "hidden"},
      {"-rf", "rf"},
      {"プロジェクト", "agent"},
      {"", "agent"},
      {"a/b\\\\c:d", "a-b-c-d"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& c : cases) {
    const auto id = project_perch_name(c.folder);
    EXPECT_EQ(id, c.id) << c.folder;
    EXPECT_TRUE(is_valid_perch_id(id)) << id;
    EXPECT_TRUE(is_creatable_perch_id(id)) << id;
    EXPECT_LE(id.size(), 32u);
  }
}

}  // namespace
}  // namespace mox
