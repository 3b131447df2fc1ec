/*
 * Fixes which texts count as a perch record and what the readers make of the file that holds one.
 * The InfoJson tests give text straight to parse_info_json, which returns either the fields or an
 * error message. The PerchRecord tests put files into a temporary home and go through
 * read_perch_info, read_perch_pid and read_parent_pid, which report a failure only as a missing
 * value. The helper `record` builds the texts where a single field is under test, so the rest of
 * the record stays valid.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/perch_record.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

constexpr const char* kMinimal =
    R"({"mox_id":"m","started":"s","mode":"d","pid":4242,"session_id":"x","state":"live"})";

// A record with `pid` and `state` (JSON texts) and the other required keys.
std::string record(const std::string& pid, const std::string& state = R"("listener")",
                   const std::string& extra = "") {
  // The arguments are pasted in as they are, so a string brings its own quotes and `extra` its own
  // leading comma. With `extra` as ,"cwd":5 the text ends in "state":"listener","cwd":5}.
  return R"({"mox_id":"m","started":"s","mode":"d","pid":)" + pid + R"(,"session_id":"x","state":)" +
         state + extra + "}";
}

TEST(InfoJson, MinimalRecordLeavesOptionalFieldsAbsent) {
  auto info = parse_info_json(kMinimal);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->mox_id, "m");
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), 4242u);
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_FALSE(info->parent_pid);
  EXPECT_FALSE(info->parent_id);
  EXPECT_FALSE(info->agent_id);
  EXPECT_FALSE(info->cwd);
  EXPECT_TRUE(info->project_history.empty());
}

TEST(InfoJson, FullRecordInAnyKeyOrder) {
  // The known keys come in the reverse of the order used elsewhere, and an unknown key with nested
  // content is passed over.
  auto info = parse_info_json(
      R"({"project_history":["a","b"],"cwd":"/w","agent_id":"ag","parent_id":"p","parent_pid":7,)"
      R"("state":"psyche","session_id":"x","pid":"abc","mode":"d","started":"s","mox_id":"m",)"
      R"("extra":{"nested":[1,{"k":null}]}})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<std::string>(info->pid), "abc");
  EXPECT_EQ(info->parent_pid, 7u);
  EXPECT_EQ(info->parent_id, "p");
  EXPECT_EQ(info->agent_id, "ag");
  EXPECT_EQ(info->cwd, "/w");
  EXPECT_EQ(info->project_history, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(info->state, PerchState::Psyche);
}

TEST(InfoJson, PidForms) {
  struct Case {
    const char* pid;
    bool valid;
    std::optional<std::uint32_t> number;
  };
  // A number has to be a whole one from 0 to 4294967295, the range of 32 bits, and one more is
  // refused. The way it is written counts as well: 4.242e3 equals 4242 but fails for its exponent.
  // A quoted number is valid, yet it is kept as text and so yields no number.
  const Case cases[] = {
      {"4242", true, 4242u},        {"0", true, 0u},         {"4294967295", true, 4294967295u},
      {R"("4242")", true, std::nullopt}, {"-1", false, {}},  {"4294967296", false, {}},
      {"4242.0", false, {}},        {"4.242e3", false, {}},  {"true", false, {}},
      {"null", false, {}},          {"[1]", false, {}},      {"{}", false, {}},
  };
  for (const auto& c : cases) {
    auto info = parse_info_json(record(c.pid));
    ASSERT_EQ(info.has_value(), c.valid) << c.pid;
    // A refused record holds no value, so reading its pid below would be an error.
    if (!c.valid) continue;
    const auto* number = std::get_if<std::uint32_t>(&info->pid);
    EXPECT_EQ(number ? std::optional<std::uint32_t>(*number) : std::nullopt, c.number) << c.pid;
  }
  EXPECT_EQ(parse_info_json(record("-1")).error(), "data did not match any variant of untagged enum PidValue");
}

TEST(InfoJson, StatesAreExactAndCaseSensitive) {
  const std::pair<const char*, PerchState> states[] = {
      {"listener", PerchState::Listener}, {"capsule", PerchState::Capsule}, {"live", PerchState::Live},
      {"psyche", PerchState::Psyche},     {"spine", PerchState::Spine},     {"touch", PerchState::Touch},
      {"working", PerchState::Working}};
  for (auto [text, state] : states) {
    auto info = parse_info_json(record("1", std::string("\"") + text + "\""));
    ASSERT_TRUE(info) << text;
    EXPECT_EQ(info->state, state);
    // The name is turned back as well, so what state_name writes can be read again.
    EXPECT_EQ(state_name(state), text);
  }
  for (const char* bad : {R"("Live")", R"("LIVE")", R"("")", "1", "null"}) {
    EXPECT_FALSE(parse_info_json(record("1", bad))) << bad;
  }
}

TEST(InfoJson, OptionalFieldRules) {
  struct Case {
    const char* extra;
    bool valid;
  };
  // For `parent_pid`, `cwd` and `parent_id` null means the same as leaving the key out.
  // `project_history` differs: it may be absent or empty, but null is refused, and so is any
  // element that is not a string.
  const Case cases[] = {
      {R"(,"parent_pid":null)", true},       {R"(,"parent_pid":5)", true},
      {R"(,"parent_pid":5.0)", false},       {R"(,"parent_pid":-5)", false},
      {R"(,"parent_pid":"5")", false},       {R"(,"parent_pid":4294967296)", false},
      {R"(,"project_history":null)", false}, {R"(,"project_history":[])", true},
      {R"(,"project_history":[1])", false},  {R"(,"project_history":"a")", false},
      {R"(,"cwd":null)", true},              {R"(,"cwd":5)", false},
      {R"(,"agent_id":"a","parent_id":null)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_info_json(record("1", R"("live")", c.extra)).has_value(), c.valid) << c.extra;
  }
}

TEST(InfoJson, RequiredFieldsAndTheirTypes) {
  // The first text lacks `session_id`. The others have every key but a wrong type in one of them,
  // and null does not pass for a required field.
  EXPECT_FALSE(parse_info_json(R"({"mox_id":"m","started":"s","mode":"d","pid":1,"state":"live"})"));
  EXPECT_FALSE(parse_info_json(R"({"mox_id":null,"started":"s","mode":"d","pid":1,"session_id":"x","state":"live"})"));
  EXPECT_FALSE(parse_info_json(R"({"mox_id":1,"started":"s","mode":"d","pid":1,"session_id":"x","state":"live"})"));
  EXPECT_FALSE(parse_info_json(R"({"mox_id":"m","started":"s","mode":"d","pid":null,"session_id":"x","state":"live"})"));
}

TEST(InfoJson, StrictText) {
  struct Case {
    std::string text;
    bool valid;
  };
  // After the record only white space may follow, and before it not even a byte order mark. A
  // repeated key is refused when it is a known one, even with equal values, while unknown and
  // nested keys may repeat. Key names are case-sensitive: "Cwd":5 passes as an unknown key, though
  // "cwd":5 has the wrong type. Valid JSON that is neither an object nor an array is no record.
  const Case cases[] = {
      {std::string(kMinimal) + "\n  \r\n\t", true},
      {std::string(kMinimal) + " {}", false},
      {std::string(kMinimal) + "x", false},
      {std::string(kMinimal) + "//", false},
      {"\xEF\xBB\xBF" + std::string(kMinimal), false},
      {R"({"mox_id":"m","mox_id":"m","started":"s","mode":"d","pid":1,"session_id":"x","state":"live"})", false},
      {record("1", R"("live")", R"(,"unknown":1,"unknown":2)"), true},
      {record("1", R"("live")", R"(,"extra":{"k":1,"k":2})"), true},
      {record("1", R"("live")", ","), false},
      {record("1", R"("live")", R"(,"Cwd":5)"), true},
      {"", false},
      {"null", false},
      {"\"text\"", false},
      {"42", false},
      {"true", false},
      {record("1", "\"li\xffve\""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_info_json(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(parse_info_json(R"({"mox_id":"m","mox_id":"n","started":"s","mode":"d","pid":1,"session_id":"x","state":"live"})")
                .error(),
            "duplicate field `mox_id`");
}

TEST(InfoJson, ArrayForm) {
  // The closing bracket is left off so that each case can add its own ending. Fields go by
  // position here: the pid is fourth, the parent pid seventh and the agent id ninth.
  const std::string ten = R"(["m","s","d",7,"x","capsule",8,null,"a",null)";
  auto info = parse_info_json(ten + "]");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), 7u);
  EXPECT_EQ(info->parent_pid, 8u);
  EXPECT_EQ(info->agent_id, "a");
  EXPECT_TRUE(info->project_history.empty());
  // The eleventh element is the project history, the only one that may be left out. Nine elements
  // are too few and twelve too many, and null in eleventh place is refused just as it is under its
  // key.
  auto eleven = parse_info_json(ten + R"(,["p"]])");
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->project_history, std::vector<std::string>{"p"});
  EXPECT_FALSE(parse_info_json(R"(["m","s","d",7,"x","capsule",8,null,"a"])"));
  EXPECT_FALSE(parse_info_json(ten + R"(,[],1])"));
  EXPECT_FALSE(parse_info_json(ten + ",null]"));
}

class PerchRecord : public testing::TempHome {};

TEST_F(PerchRecord, ReadersTreatEveryFailureAsNoRecord) {
  auto dir = make_perch("p");
  EXPECT_FALSE(read_perch_info(dir));  // absent
  write(dir / "info.json", "");
  EXPECT_FALSE(read_perch_info(dir));  // empty
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_parent_pid(dir));
  // The file has to go first, since a directory cannot be created under a name already in use.
  // Reading then fails although the path exists, which is a different case from the absent file
  // above.
  std::filesystem::remove(dir / "info.json");
  std::filesystem::create_directory(dir / "info.json");
  EXPECT_FALSE(read_perch_info(dir));  // a directory
  EXPECT_FALSE(read_perch_pid(dir));
}

TEST_F(PerchRecord, PidReadersTakeTheNumberFormOnly) {
  auto dir = make_perch("p");
  write(dir / "info.json", record("4242", R"("live")", R"(,"parent_pid":17)"));
  EXPECT_EQ(read_perch_pid(dir), 4242u);
  EXPECT_EQ(read_parent_pid(dir), 17u);
  // A quoted pid leaves the record valid, so read_perch_info succeeds while read_perch_pid has no
  // number to give. The parent pid is missing for another reason: this text has no such key.
  write(dir / "info.json", record(R"("4242")"));
  EXPECT_TRUE(read_perch_info(dir));
  EXPECT_FALSE(read_perch_pid(dir));
  EXPECT_FALSE(read_parent_pid(dir));
  write(dir / "info.json", record("0"));
  // Zero comes back as a value. Callers must test whether there is a result, not whether the
  // number is nonzero.
  EXPECT_EQ(read_perch_pid(dir), 0u);
}

}  // namespace
}  // namespace mox
