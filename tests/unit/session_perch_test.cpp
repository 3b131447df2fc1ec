#include <gtest/gtest.h>

#include "commands/hosts/session_perch.hpp"
#include "stores/perch.hpp"

namespace mox {
namespace {

TEST(SessionPerch, MakesAValidStableIdFromFolderAndSession) {
  struct Case {
    const char* folder;
    const char* session;
    const char* id;
  };
  const Case cases[] = {
      {"mox", "3F2A9C1B-77e0-4c1e-9d2b-0b8f6c1d2e3f", "mox-3f2a9c1b"},
      {"My Project (old)", "ab-cd", "my-project-old-abcd"},
      {"..hidden", "1234567890", "hidden-12345678"},
      {"-rf", "x", "rf-x"},
      {"プロジェクト", "s1", "agent-s1"},
      {"", "s1", "agent-s1"},
      {"a/b\\\\c:d", "s1", "a-b-c-d-s1"},
      {"project", "---", "project-de7cc417"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "s1", "abcdefghijklmnopqrstuvwxyz012345-s1"},
  };
  for (const auto& c : cases) {
    const auto id = session_perch_id(c.folder, c.session);
    EXPECT_EQ(id, c.id) << c.folder << " " << c.session;
    EXPECT_TRUE(is_valid_perch_id(id)) << id;
    EXPECT_LE(id.size(), 41u);
    EXPECT_EQ(session_perch_id(c.folder, c.session), id);
  }
}

}  // namespace
}  // namespace mox
