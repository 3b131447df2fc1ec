/*
 * Pins down which strings may name a machine and how an address made of an id and a machine name
 * is taken apart. Names are tried directly, made from host names, and read from MOX_MACHINE
 * through this_machine(). A machine name holds no dot, so a host name has to be converted while a
 * configured name is refused.
 */
#include "stores/machine.hpp"

#include <gtest/gtest.h>

#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;

TEST(Machine, NamesAreOneSubjectToken) {
  for (const char* good : {"a", "build-box", "ci_7", "ABC"}) EXPECT_TRUE(is_valid_machine_name(good)) << good;
  // The last entry is 65 characters long, one more than the 64 to which a long host name is cut
  // below.
  const std::string bad_names[] = {"", "a.b", "a*", "a>", "a b", "é", std::string(65, 'x')};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(is_valid_machine_name(bad)) << bad;
  }
}

TEST(Machine, HostNamesAreMadeValid) {
  EXPECT_EQ(machine_name_from_host("build.example.com"), "build-example-com");
  EXPECT_EQ(machine_name_from_host(""), "localhost");
  EXPECT_EQ(machine_name_from_host(std::string(80, 'h')), std::string(64, 'h'));
  EXPECT_TRUE(is_valid_machine_name(machine_name_from_host("Dévé box")));
}

TEST(Machine, MoxMachineNamesThisMachineAndIsNeverChanged) {
  {
    EnvGuard named("MOX_MACHINE", "laptop");
    EXPECT_EQ(this_machine(), "laptop");
  }
  {
    // "lap.top" is not turned into "lap-top" as a host name would be; the caller gets no name.
    EnvGuard named("MOX_MACHINE", "lap.top");
    EXPECT_FALSE(this_machine());
  }
  EnvGuard unset("MOX_MACHINE", std::nullopt);
  auto host = this_machine();
  ASSERT_TRUE(host);
  EXPECT_TRUE(is_valid_machine_name(*host));
}

TEST(Machine, RemoteAddressesSplitAtTheLastAt) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // "x@y@box" splits at its second at sign, so the id may hold one and the machine name may not.
  const Case cases[] = {
      {"alice@a", std::pair<std::string, std::string>{"alice", "a"}},
      {"x@y@box", std::pair<std::string, std::string>{"x@y", "box"}},
      {"alice", std::nullopt},
      {"@a", std::nullopt},
      {"alice@", std::nullopt},
      {"alice@a.b", std::nullopt},
      {"a/b@c", std::nullopt},
      {"bob\n@build", std::nullopt},
      {".registry@build", std::nullopt},
      {"two words@build", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_remote_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->id, c.parts->first);
    EXPECT_EQ(parsed->machine, c.parts->second);
    EXPECT_EQ(to_text(*parsed), c.text);
  }
}

}  // namespace
}  // namespace mox
