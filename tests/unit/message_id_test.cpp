// Message ids, the frames that carry them to a listener, and the history a
// spool keeps of what is done with.
#include <gtest/gtest.h>

#include <set>

#include "base/message_id.hpp"
#include "stores/history.hpp"
#include "stores/sent.hpp"
#include "stores/spool.hpp"
#include "stores/wire.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

// The 26 digits are ten of time and then sixteen of entropy. Each digit holds five bits, so
// entropy with every bit set gives sixteen times z, the digit for 31.
TEST(MessageId, IsTheTimeThenTheEntropyInLowerCaseBase32) {
  MessageIdEntropy zero{};
  EXPECT_EQ(format_message_id(0, zero), "00000000000000000000000000");
  MessageIdEntropy ones;
  ones.fill(0xff);
  EXPECT_EQ(format_message_id(0, ones), "0000000000zzzzzzzzzzzzzzzz");
  // 2026-12-17T11:07:02.5Z; the 48 bits of time fill the first ten digits.
  EXPECT_EQ(format_message_id(1797505622500, zero).substr(0, 10), "01ma1ty8f4");
  // Ten digits could hold 50 bits and the time has 48, so the first digit carries only three of
  // them. The largest time therefore starts with 7, not z.
  EXPECT_EQ(format_message_id((std::uint64_t{1} << 48) - 1, zero), "7zzzzzzzzz0000000000000000");
}

TEST(MessageId, FreshIdsAreDistinctValidAndInTimeOrder) {
  std::set<std::string> ids;
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    auto id = make_message_id();
    EXPECT_EQ(id.size(), 26u);
    EXPECT_TRUE(is_message_id(id)) << id;
    // Only the time digits are compared, and equality passes, because ids made in the same
    // millisecond differ just in their entropy, which has no order. On the first pass `last` is
    // empty, and any prefix is at least the empty string.
    EXPECT_GE(id.substr(0, 10), last.substr(0, std::min<std::size_t>(last.size(), 10))) << id;
    // The copy has to come before the move below, which leaves `id` without a dependable value.
    last = id;
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(MessageId, TakesWordsOfLettersDigitsDashesAndUnderscoresOnly) {
  // The rule is wider than the form that make_message_id writes: capitals, dashes and other
  // lengths pass too. The lengths 64 and 65 mark the upper bound, and the empty text fails. The
  // last case is a letter outside ASCII, two bytes in UTF-8.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"01ma1t6vk40000000000000000", true}, {"0f3c-9a_B", true},  {std::string(64, 'a'), true},
      {"", false},                          {std::string(65, 'a'), false}, {"a b", false},
      {"a\nb", false},                      {"a;b", false},        {"\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_id(c.text), c.valid) << c.text;
}

// A frame with ids names them on the line after the reply-to line; a line
// that only looks like one stays in the body.
TEST(MessageIdFrame, CarriesTheIdsToAListenerThatReadsThem) {
  const std::string id = "01ma1t6vk40000000000000000";
  EXPECT_EQ(frame_message("bob", "hi", MessageIds{id, "older"}), "__REPLY_TO__:bob\n__MOX_ID__:" + id + " older\nhi\n");
  // Without an earlier id the line ends right after the first one, with no space left behind.
  EXPECT_EQ(frame_message("", "hi", MessageIds{id, ""}), "__REPLY_TO__:\n__MOX_ID__:" + id + "\nhi\n");
  EXPECT_EQ(frame_message("bob", "hi", MessageIds{}), frame_message("bob", "hi"));

  // Here `reply_to` is the second id on the id line, the message being answered, and not the name
  // on the reply-to line: the first case expects "older", not "bob". The last two cases keep the
  // line in the body, once because its text is no valid id and once because no reply-to line comes
  // before it. The newline that closes the frame is not part of the body.
  const struct {
    std::string framed;
    std::string id, reply_to, body;
  } cases[] = {
      {frame_message("bob", "hi", MessageIds{id, "older"}), id, "older", "hi"},
      {frame_message("", "two\nlines", MessageIds{id, ""}), id, "", "two\nlines"},
      {frame_message("bob", "hi"), "", "", "hi"},
      {"__REPLY_TO__:bob\n__MOX_ID__:not an id\nhi\n", "", "", "__MOX_ID__:not an id\nhi"},
      {"__MOX_ID__:" + id + "\nhi\n", "", "", "__MOX_ID__:" + id + "\nhi"},
  };
  for (const auto& c : cases) {
    auto message = parse_framed_text(c.framed);
    ASSERT_TRUE(message.has_value()) << c.framed;
    EXPECT_EQ(message->message_id, c.id) << c.framed;
    EXPECT_EQ(message->reply_to, c.reply_to) << c.framed;
    EXPECT_EQ(message->body, c.body) << c.framed;
  }
}

class History : public testing::TempHome {};

// Delivered messages and sent records past 30 days or the newest 1,000 go;
// pending messages stay whatever their age.
TEST_F(History, TrimsWhatIsPastTheLimitsAndKeepsPendingMail) {
  make_perch("alice");
  auto spool = open_spool("alice", moxery());
  ASSERT_TRUE(spool);
  const std::int64_t now = 100 * kHistorySeconds;
  // One second past the limit, so the age rule applies by the smallest whole step.
  const std::int64_t old = now - kHistorySeconds - 1;
  ASSERT_TRUE(insert_message(*spool, "bob", "old and pending", old));
  auto shown_long_ago = insert_message(*spool, "bob", "old and shown", old);
  ASSERT_TRUE(shown_long_ago);
  ASSERT_TRUE(mark_message_delivered(*spool, *shown_long_ago, Showing{old, "recv"}));
  // Two more than the count limit, all shown five seconds before `now`, so age cannot remove them
  // and only the count can.
  for (std::int64_t i = 0; i < kHistoryCount + 2; ++i) {
    auto recent = insert_message(*spool, "bob", "recent " + std::to_string(i), now - 10);
    ASSERT_TRUE(recent);
    ASSERT_TRUE(mark_message_delivered(*spool, *recent, Showing{now - 5, "hook"}));
  }
  const auto alice = *perch_paths(moxery(), "alice");
  ASSERT_TRUE(record_sent(alice, SentRecord{"01ma1t6vk40000000000000000", "bob", "hi", "", old, "queued"}));
  ASSERT_TRUE(record_sent(alice, SentRecord{"01ma1t6vk40000000000000001", "bob", "new", "", now, "sent"}));

  // Asking for the excess removes nothing: the trim that follows still finds the same three
  // messages and one record.
  auto excess = history_excess(alice, now);
  ASSERT_TRUE(excess);
  EXPECT_EQ(excess->delivered, 3);  // the old one, and two past the newest 1,000
  EXPECT_EQ(excess->sent, 1);
  auto trimmed = trim_history(alice, now);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->delivered, 3);
  EXPECT_EQ(trimmed->sent, 1);
  EXPECT_FALSE(history_excess(alice, now)->any());
  EXPECT_EQ(count_pending(*spool, now), 1);
  auto kept = PendingMessages::select_kept(*spool, now);
  ASSERT_TRUE(kept);
  std::int64_t count = 0;
  while (kept->next().value_or(false)) ++count;
  // The newest kHistoryCount delivered messages and the one pending message, which does not use up
  // a place in the count.
  EXPECT_EQ(count, kHistoryCount + 1);
  auto sent = open_sent(alice, SentFile::MustExist);
  // Both levels are checked because the next call dereferences twice.
  ASSERT_TRUE(sent && *sent);
  auto records = recent_sent(**sent, 10);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().body, "new");
}

}  // namespace
}  // namespace mox
