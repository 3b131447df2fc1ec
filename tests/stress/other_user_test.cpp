// A home or perch that another user owns: every command refuses it, and the
// doctor names it without creating or repairing anything there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"
#include "platform/env.hpp"
#include "stores/home.hpp"
#include "stress/stress_support.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_mox;

// Only root can hand a directory to another user; elsewhere the test is
// skipped. 65534 is the usual "nobody".
class OtherUser : public testing::TempHome {
 protected:
  void SetUp() override {
    if (platform::is_windows()) GTEST_SKIP() << "Windows leaves this to the profile's access rules";
    if (!testing::file_permissions_are_ignored(home())) GTEST_SKIP() << "only root can give a directory away";
  }

  static void give_away(const fs::path& dir) {
    ASSERT_EQ(testing::run_program("chown", {"65534", path_to_text(dir)}).code, 0);
  }

  static std::map<std::string, json> doctor_checks() {
    auto run = run_mox({"doctor", "--json"});
    EXPECT_EQ(run.code, 1);
    std::map<std::string, json> checks;
    auto report = json::parse(run.out, nullptr, false);
    if (report.is_discarded()) return checks;
    for (const auto& check : report.at("checks")) checks[check.at("name").get<std::string>()] = check;
    return checks;
  }

  testing::EnvGuard mox_{"MOX", std::nullopt};
};

TEST_F(OtherUser, HomeIsRefusedByEveryCommandAndOnlyReportedByTheDoctor) {
  give_away(home());
  for (const auto& args : {std::vector<std::string>{"send", "bob", "hi"}, {"list"}, {"join", "alice"},
                           {"doctor", "--fix"}}) {
    auto run = run_mox(args);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_NE(run.err.find("Refusing a jarn home that another user owns"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("uid 65534"), std::string::npos) << run.err;
  }
  auto checks = doctor_checks();
  EXPECT_EQ(checks["home owner"].value("status", ""), "fail");
  EXPECT_EQ(checks.size(), 2u);  // the layout, then the owner; nothing else is looked at
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(OtherUser, PerchIsRefusedAndItsFilesLeftAlone) {
  give_away(make_perch("bob"));
  for (const auto& args : {std::vector<std::string>{"send", "bob", "hi"}, {"join", "bob"}, {"recv", "bob"}}) {
    auto run = run_mox(args);
    EXPECT_EQ(run.code, 1) << args[0] << ": " << run.out;
    EXPECT_NE(run.err.find("belongs to another user (uid 65534)"), std::string::npos) << args[0] << ": " << run.err;
  }
  EXPECT_TRUE(fs::is_empty(moxery() / "bob"));
  EXPECT_EQ(doctor_checks()["owner:bob"].value("status", ""), "fail");
}

}  // namespace
}  // namespace mox
