/*
 * Pins the JSON text that to_json writes for the result records of the commands. Whole strings are
 * compared, so key order, the absence of spaces and the spelling of each status are part of what
 * is fixed. The tests reach to_json through json_of, except the one on invalid UTF-8, which calls
 * it directly. The large count is also parsed back, to show that the digits survive a reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/outcomes.hpp"

namespace mox {
namespace {

// EXPECT_TRUE does not stop the test, so a failed conversion goes on as an empty string and fails
// the caller's comparison too, instead of reading a value that is not there.
std::string json_of(const auto& record) {
  auto text = to_json(record);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(OutcomesJson, WritesEveryRecordCompactlyInDeclaredOrder) {
  EXPECT_EQ(json_of(SendOutcome{"test", SendStatus::NoPerch, false}),
            R"({"target":"test","status":"no_perch","queued":false})");
  // A missing reply is written as null and its key stays, so a reader finds the same keys whether
  // or not there was an answer.
  EXPECT_EQ(json_of(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
            R"({"target":"target","status":"queued","reply":null})");
  EXPECT_EQ(json_of(RingOutcome{"t", RingStatus::SentAndReplied, "ok"}),
            R"({"target":"t","status":"sent_and_replied","reply":"ok"})");
  EXPECT_EQ(json_of(WhoamiOutcome{"me", false}), R"({"mox_id":"me","is_live":false})");
  EXPECT_EQ(json_of(StopOutcome{{"agent1"}, StopMode::Single}),
            R"({"stopped":["agent1"],"mode":"single"})");
  EXPECT_EQ(json_of(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})");
  // The two flags have different values here, so an exchange of `online` and `is_live` would show.
  EXPECT_EQ(json_of(ListOutcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}}),
            R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})");
  EXPECT_EQ(json_of(DoctorOutcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0}),
            R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})");
  EXPECT_EQ(json_of(DoctorOutcome{{}, 0, 0, 0}),
            R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
}

TEST(OutcomesJson, EnumerationsHaveTheirJsonStrings) {
  EXPECT_EQ(json_of(SendOutcome{"", SendStatus::Sent, false}), R"({"target":"","status":"sent","queued":false})");
  EXPECT_EQ(json_of(SendOutcome{"", SendStatus::Queued, true}), R"({"target":"","status":"queued","queued":true})");
  EXPECT_EQ(json_of(SendOutcome{"", SendStatus::EmptyMessage, false}),
            R"({"target":"","status":"empty_message","queued":false})");
  EXPECT_EQ(json_of(RingOutcome{"", RingStatus::NoPerch, std::nullopt}), R"({"target":"","status":"no_perch","reply":null})");
  EXPECT_EQ(json_of(RingOutcome{"", RingStatus::EmptyMessage, std::nullopt}),
            R"({"target":"","status":"empty_message","reply":null})");
}

TEST(OutcomesJson, EscapesExactlyTheControlsQuoteAndBackslash) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x0b\x1b", R"(\u000b\u001b)"},
      {"/ and \x7f", "/ and \x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x90\xa6", "caf\xc3\xa9 \xf0\x9f\x90\xa6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(DoctorCheck{"n", "pass", c.text}),
              R"({"name":"n","status":"pass","detail":")" + c.written + R"("})")
        << "for " << c.written;
  }
}

TEST(OutcomesJson, InvalidUtf8IsReplacedNotThrown) {
  auto text = to_json(SendOutcome{"bad\xff" "id", SendStatus::Queued, true});
  ASSERT_TRUE(text.has_value());
  // The single bad byte becomes the three bytes EF BF BD, the replacement character U+FFFD, and
  // the text on both sides of it stays.
  EXPECT_EQ(*text, "{\"target\":\"bad\xef\xbf\xbdid\",\"status\":\"queued\",\"queued\":true}");
}

TEST(OutcomesJson, LargeCountsArePlainDigits) {
  auto text = json_of(ListOutcome{{}, {PerchInfo{"x", UINT64_MAX, "live", false, true}}});
  // The largest 64-bit count fits neither a signed 64-bit integer nor, exactly, a double. Looking
  // for the digits in the text catches a negative, rounded or exponent form before any parser has
  // interpreted it.
  EXPECT_NE(text.find(R"("pending":18446744073709551615)"), std::string::npos);
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["offline"][0]["pending"].get<std::uint64_t>(), UINT64_MAX);
}

}  // namespace
}  // namespace mox
