// The self-check: a fixed table of named scenarios, handed to GoogleTest.
// Scenario names given as plain arguments select those scenarios; GoogleTest's
// own options keep working. Exit status: 0 when every selected scenario
// passed, 101 when any failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/perches/list.hpp"
#include "commands/outcomes.hpp"
#include "commands/messaging/send.hpp"
#include "commands/perches/stop.hpp"
#include "stores/perch.hpp"

namespace {

using namespace mox;

// Fails the scenario unless `json` holds every fragment, in order of checking.
void expect_contains(const std::expected<std::string, std::string>& json,
                     std::initializer_list<std::string_view> fragments) {
  // A failed ASSERT returns only from this helper, not from the calling scenario, so scenarios
  // call it as their last step. This check must come first, because the loop dereferences json.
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

void test_doctor_result_has_checks() {
  auto outcome = doctor(false);
  // Tested separately because three zero counts would agree with zero checks below.
  if (outcome.checks.empty()) FAIL() << "doctor should have at least 1 check";
  auto counted = std::size_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
  ASSERT_EQ(counted, outcome.checks.size())
      << "pass_count + warn_count + fail_count = " << counted << " but there are "
      << outcome.checks.size() << " checks";
}

void test_doctor_result_valid_statuses() {
  for (const auto& check : doctor(false).checks) {
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      FAIL() << "unexpected status: " << check.status;
    }
  }
}

void test_list_outcome_serializes() {
  ListOutcome outcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}};
  expect_contains(to_json(outcome), {R"("id":"agent1")", R"("pending":3)"});
}

// With the first argument true the offline list must stay empty, whatever perches the home holds.
// The loop passes trivially when none is online.
void test_list_result_online_only() {
  auto outcome = list(true, false, false);
  for (const auto& perch : outcome.online) {
    ASSERT_TRUE(perch.online) << "perch " << perch.id << " is in the online list with online false";
  }
  ASSERT_TRUE(outcome.offline.empty()) << "offline holds " << outcome.offline.size() << " perches";
}

// Asserts nothing about the contents, which depend on the perches present; it fails only if list
// throws.
void test_list_result_returns_outcome() {
  auto outcome = list(false, false, false);
  (void)outcome.online.size();
  (void)outcome.offline.size();
}

void test_ring_outcome_serializes() {
  // An absent reply has to appear as an explicit null, not as a missing key.
  RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
  expect_contains(to_json(outcome), {R"("status":"queued")", R"("reply":null)"});
}

void test_send_outcome_serializes() {
  SendOutcome outcome{"test", SendStatus::NoPerch, false};
  expect_contains(to_json(outcome),
                  {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

// The perch's directory is made first so that the blank body, not a missing perch, decides the
// status. Three spaces count as empty.
void test_send_result_empty_body() {
  std::error_code ignored;
  auto dir = perch_dir("test-empty-body-perch");
  if (dir) std::filesystem::create_directories(*dir, ignored);
  auto result = send("test-empty-body-perch", "test-from", "   ");
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the
  // directory behind.
  if (dir) std::filesystem::remove_all(*dir, ignored);
  ASSERT_TRUE(result.has_value()) << "send returned the error " << result.error();
  ASSERT_EQ(result->status, SendStatus::EmptyMessage) << "status is " << to_string(result->status);
}

// Relies on no perch having this name. A missing perch is a normal outcome with its own status,
// not the error side of the result.
void test_send_result_no_perch() {
  auto result = send("nonexistent-test-perch-xyz", "test-from", "hello");
  ASSERT_TRUE(result.has_value()) << "send returned the error " << result.error();
  ASSERT_EQ(result->status, SendStatus::NoPerch) << "status is " << to_string(result->status);
  ASSERT_FALSE(result->queued) << "queued is true";
}

void test_stop_outcome_serializes() {
  StopOutcome outcome{{"agent1"}, StopMode::Single};
  expect_contains(to_json(outcome), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

void test_stop_result_no_args() {
  auto result = stop(std::nullopt, false);
  ASSERT_FALSE(result.has_value()) << "stop without an id or all returned an outcome";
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

// The function's name serves both as the test's name and as the argument that selects it. __LINE__
// is the line of the table entry, not of the function.
#define SCENARIO(fn) Scenario{#fn, fn, __LINE__}

// Sorted by name.
const Scenario kScenarios[] = {
    SCENARIO(test_doctor_outcome_serializes),
    SCENARIO(test_doctor_result_has_checks),
    SCENARIO(test_doctor_result_valid_statuses),
    SCENARIO(test_list_outcome_serializes),
    SCENARIO(test_list_result_online_only),
    SCENARIO(test_list_result_returns_outcome),
    SCENARIO(test_ring_outcome_serializes),
    SCENARIO(test_send_outcome_serializes),
    SCENARIO(test_send_result_empty_body),
    SCENARIO(test_send_result_no_perch),
    SCENARIO(test_stop_outcome_serializes),
    SCENARIO(test_stop_result_no_args),
    SCENARIO(test_whoami_outcome_serializes),
};

// Adapts a plain function to GoogleTest. A failed ASSERT in the function returns from it, and the
// failure is recorded against the running test.
class ScenarioTest : public testing::Test {
 public:
  explicit ScenarioTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

void register_scenarios() {
  for (const auto& s : kScenarios) {
    // The suite name must match the prefix that select_scenarios puts in the filter. The factory
    // keeps its own copy of the function pointer, since it runs later, within RUN_ALL_TESTS, and
    // GoogleTest deletes the object it returns.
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
      // Arguments a and b become "--gtest_filter=result_variants.a:result_variants.b"; the colon
      // separates alternatives.
      filter += filter.empty() ? "--gtest_filter=" : ":";
      filter += "result_variants.";
      filter += arg;
    }
  }
  // Taken only after the loop, as appending may move the string's buffer. The returned vector
  // points into filter, so the caller must keep that string alive and unchanged. Standing last, it
  // overrides a filter given as an option.
  if (!filter.empty()) args.push_back(filter.data());
  args.push_back(nullptr);  // GoogleTest moves the terminator when it removes its flags
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  auto args = select_scenarios(argc, argv, filter);
  // Leaves out the closing null, as argc does.
  int count = static_cast<int>(args.size()) - 1;
  testing::InitGoogleTest(&count, args.data());
  register_scenarios();
  return RUN_ALL_TESTS() == 0 ? 0 : 101;
}
