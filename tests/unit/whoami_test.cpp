#include <gtest/gtest.h>

#include "commands/perches/whoami.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;

TEST(Whoami, ReportsMoxAndWhetherLiveIsSet) {
  struct Case {
    std::optional<std::string> mox, live;
    bool ok;
    const char* id;
    bool is_live;
  };
  const Case cases[] = {
      {"alice", std::nullopt, true, "alice", false},
      {"alice", "1", true, "alice", true},
      {"bob", "", true, "bob", true},  // present, though empty, counts as set
      {std::nullopt, "1", false, "", false},
      {"", std::nullopt, false, "", false},  // an empty MOX names nobody
  };
  for (const auto& c : cases) {
    EnvGuard mox("MOX", c.mox);
    EnvGuard live("LIVE", c.live);
    auto outcome = whoami();
    ASSERT_EQ(outcome.has_value(), c.ok) << c.mox.value_or("(unset)");
    if (!c.ok) {
      EXPECT_NE(outcome.error().find("MOX"), std::string::npos) << outcome.error();
      continue;
    }
    EXPECT_EQ(outcome->mox_id, c.id);
    EXPECT_EQ(outcome->is_live, c.is_live);
  }
}

// One rule for every command: what it was given, else a non-empty MOX.
TEST(CallerPerch, GivenIdElseMox) {
  struct Case {
    std::optional<std::string> given, mox, expected;
  };
  const Case cases[] = {
      {"bob", "alice", "bob"},
      {std::nullopt, "alice", "alice"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "alice", ""},  // given, though empty: the command judges it
  };
  for (const auto& c : cases) {
    EnvGuard mox("MOX", c.mox);
    EXPECT_EQ(caller_perch(c.given), c.expected) << c.given.value_or("(none)") << " " << c.mox.value_or("(unset)");
  }
}

}  // namespace
}  // namespace mox
