// The self-check: a fixed table of named scenarios, handed to GoogleTest.
// Scenario names given as plain arguments select those scenarios; GoogleTest's
// own options keep working. Exit status: 0 when every selected scenario
// passed, 101 when any failed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace {

using namespace mox;

// Fails the scenario unless `json` holds every fragment, in order of checking.
void expect_contains(const std::expected<std::string, std::string>& json,
                     std::initializer_list<std::string_view> fragments) {
  ASSERT_TRUE(json.has_value()) << "to_json failed: " << json.error();
  for (auto fragment : fragments) {
    ASSERT_NE(json->find(fragment), std::string::npos)
        << "JSON " << *json << " does not contain " << fragment;
  }
}

void test_doctor_outcome_serializes() {
  DoctorOutcome outcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0};
  expect_contains(to_json(outcome), {R"("name":"test-check")", R"("pass_count":1)"});
}

void test_list_outcome_serializes() {
  ListOutcome outcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}};
  expect_contains(to_json(outcome), {R"("id":"agent1")", R"("pending":3)"});
}

void test_ring_outcome_serializes() {
  RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
  expect_contains(to_json(outcome), {R"("status":"queued")", R"("reply":null)"});
}

void test_send_outcome_serializes() {
  SendOutcome outcome{"test", SendStatus::NoPerch, false};
  expect_contains(to_json(outcome),
                  {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

void test_stop_outcome_serializes() {
  StopOutcome outcome{{"agent1"}, StopMode::Single};
  expect_contains(to_json(outcome), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

void test_whoami_outcome_serializes() {
  WhoamiOutcome outcome{"test-agent", true};
  expect_contains(to_json(outcome), {R"("mox_id":"test-agent")", R"("is_live":true)"});
}

struct Scenario {
  const char* name;
  void (*body)();
  int line;
};

#define SCENARIO(fn) Scenario{#fn, fn, __LINE__}

// Sorted by name.
const Scenario kScenarios[] = {
    SCENARIO(test_doctor_outcome_serializes),
    SCENARIO(test_list_outcome_serializes),
    SCENARIO(test_ring_outcome_serializes),
    SCENARIO(test_send_outcome_serializes),
    SCENARIO(test_stop_outcome_serializes),
    SCENARIO(test_whoami_outcome_serializes),
};

class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

void register_scenarios() {
  for (const auto& s : kScenarios) {
    testing::RegisterTest("result_variants", s.name, nullptr, nullptr, "tests/result_variants", s.line,
                          [body = s.body]() -> testing::Test* { return new ScenarioTest(body); });
  }
}

// Plain arguments name scenarios; they become a GoogleTest filter.
std::vector<char*> select_scenarios(int argc, char** argv, std::string& filter) {
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      args.push_back(argv[i]);
    } else {
      filter += filter.empty() ? "--gtest_filter=" : ":";
      filter += "result_variants.";
      filter += arg;
    }
  }
  if (!filter.empty()) args.push_back(filter.data());
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  auto args = select_scenarios(argc, argv, filter);
  int count = static_cast<int>(args.size());
  testing::InitGoogleTest(&count, args.data());
  register_scenarios();
  return RUN_ALL_TESTS() == 0 ? 0 : 101;
}
