/*
 * Exercises how a perch's stored mail is read and marked. Rows enter the spool through
 * enqueue_message or plain SQL, are read by a take, a reading or a peek, and the tests then check
 * which rows are still pending and whether the `.has-messages` marker exists. Handing out messages
 * and marking them delivered are separate steps: a take or a reading changes no message until its
 * commit, so a reader that stops in between loses nothing. The marker has to follow the spool,
 * staying while something is pending and going with the last message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;

// An ASSERT_ inside the void helpers returns from the helper alone, so a test runs on after a
// failed setup and its later checks fail too.
class Inbox : public testing::TempHome {
 protected:
  void enqueue(std::string_view id, std::string_view from, std::string_view body) {
    ASSERT_TRUE(enqueue_message(id, from, body, moxery()).has_value());
  }

  // A row with a chosen age and time to live, written as another reader or an
  // older version of the tool might leave it.
  void insert_row(std::string_view id, std::string_view body, std::int64_t created_at,
                  std::int64_t ttl, int delivered = 0) {
    // Goes to the table directly, because enqueue_message offers no way here to choose the
    // creation time or the delivered flag.
    auto spool = open_spool(id, moxery());
    ASSERT_TRUE(spool.has_value());
    auto insert = spool->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES ('', ?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, body).bind(2, created_at).bind(3, ttl).bind(4, std::int64_t{delivered})
                    .run()
                    .has_value());
  }

  // value() throws when the count fails, so a spool that cannot be read fails the test instead of
  // passing for an empty one.
  std::int64_t pending(std::string_view id) { return count_pending(id, moxery()).value(); }

  // Takes the pending messages and marks them delivered at once, as a reader
  // whose output never fails.
  static std::expected<std::vector<InboxMessage>, SpoolError> take(std::string_view id) {
    auto taken = take_inbox(Home::resolve(), id);
    if (!taken) return std::unexpected(taken.error());
    // `auto` makes this list a value of its own, so it outlives the take, which is destroyed when
    // the function returns.
    auto messages = taken->messages();
    // A failed commit yields the error and no messages: callers must not count as taken what was
    // never marked.
    if (auto done = taken->commit(kShownByRecv); !done) return std::unexpected(done.error());
    return messages;
  }

  static std::vector<std::string> bodies(const std::vector<InboxMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
  }
};

TEST_F(Inbox, TakesPendingMessagesOldestFirstOnce) {
  make_perch("alice");
  enqueue("alice", "bob", "one");
  enqueue("alice", "", "two");
  enqueue("alice", "carol", "three");

  auto taken = take("alice");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*taken)[0].from, "bob");
  EXPECT_EQ((*taken)[1].from, "");
  // Ids rise in the order of storing, so they agree with oldest first.
  EXPECT_LT((*taken)[0].id, (*taken)[1].id);
  EXPECT_GT((*taken)[0].created_at, 0);
  EXPECT_EQ(pending("alice"), 0);
  EXPECT_FALSE(path_exists(moxery() / "alice" / ".has-messages"));

  // Reading an emptied inbox again is a success with an empty list, not an error.
  auto again = take("alice");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// A reader that could not show the messages it took (its output failed, or
// it died before committing) leaves them pending: shown again, never lost.
TEST_F(Inbox, ATakeDroppedWithoutCommitLeavesEveryMessagePending) {
  make_perch("alice");
  enqueue("alice", "bob", "one");
  enqueue("alice", "bob", "two");
  {
    // The inner block is the point of the test: the take is destroyed at its end without a commit,
    // before the pending count is read.
    auto taken = take_inbox(Home::resolve(), "alice");
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(bodies(taken->messages()), (std::vector<std::string>{"one", "two"}));
  }
  EXPECT_EQ(pending("alice"), 2);
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));
  auto again = take("alice");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bodies(*again), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(pending("alice"), 0);
}

TEST_F(Inbox, MarkDeliveredTakesOneMessageAndTheMarkerWithTheLast) {
  make_perch("alice");
  enqueue("alice", "bob", "one");
  enqueue("alice", "bob", "two");
  auto listed = pending_messages(Home::resolve(), "alice");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Marks the newer message first, to show that one can be marked out of order. The marker must
  // stay, since "one" is still pending.
  ASSERT_TRUE(mark_delivered(Home::resolve(), "alice", (*listed)[1].id, kShownByListen).has_value());
  EXPECT_EQ(bodies(*pending_messages(Home::resolve(), "alice")), std::vector<std::string>{"one"});
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));
  ASSERT_TRUE(mark_delivered(Home::resolve(), "alice", (*listed)[0].id, kShownByListen).has_value());
  EXPECT_EQ(pending("alice"), 0);
  EXPECT_FALSE(path_exists(moxery() / "alice" / ".has-messages"));
}

// A take within limits marks only what it took; the rest, and the marker,
// stay for the next reading.
TEST_F(Inbox, ATakeWithinLimitsLeavesTheRestPending) {
  make_perch("alice");
  for (const char* body : {"one", "two", "three"}) enqueue("alice", "bob", body);
  // The largest size_t, so that in each case only the other limit, or neither, can hold a message
  // back.
  constexpr auto kAny = std::numeric_limits<std::size_t>::max();
  // The first limit counts messages, the second the summed size of their bodies. With 6, "one" and
  // "two" fit exactly (3 + 3) and "three" would make 11, so one remains. With 1, "one" is already
  // too large but is taken as the first, so that a big message cannot block the inbox for good. A
  // count of 0 takes nothing, not even the first, and leaves 3.
  struct Case {
    InboxLimits limits;
    std::vector<std::string> taken;
    std::int64_t remaining;
  };
  // The first message is taken whatever its size.
  for (const auto& c : {Case{{2, kAny}, {"one", "two"}, 1}, Case{{kAny, 6}, {"one", "two"}, 1},
                        Case{{kAny, 1}, {"one"}, 2}, Case{{0, kAny}, {}, 3}}) {
    // The local name hides the fixture's take() helper, which would commit and so spoil the next
    // case.
    auto take = take_inbox(Home::resolve(), "alice", c.limits);  // dropped: nothing marked
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(bodies(take->messages()), c.taken);
    EXPECT_EQ(take->remaining(), c.remaining);
  }
  // Only the count is given and the size limit keeps its default. This take is committed, unlike
  // those above.
  auto take = take_inbox(Home::resolve(), "alice", InboxLimits{2});
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(bodies(take->messages()), (std::vector<std::string>{"one", "two"}));
  // Known before the commit: remaining() tells what the take leaves behind, not what has been
  // marked so far.
  EXPECT_EQ(take->remaining(), 1);
  ASSERT_TRUE(take->commit(kShownByRecv).has_value());
  EXPECT_EQ(bodies(*pending_messages(Home::resolve(), "alice")), std::vector<std::string>{"three"});
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));
}

TEST_F(Inbox, PeekLeavesMessagesAndMarkerAlone) {
  make_perch("alice");
  enqueue("alice", "bob", "hello");
  auto peeked = peek_inbox(Home::resolve(), "alice");
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(bodies(peeked->messages), std::vector<std::string>{"hello"});
  EXPECT_EQ(pending("alice"), 1);
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));
}

TEST_F(Inbox, EmptySpoolRemovesAStaleMarkerEvenWhenPeeking) {
  make_perch("alice");
  // A marker with no mail behind it. A peek marks no message, yet it may remove this file, since
  // the marker only repeats what the spool says.
  write(moxery() / "alice" / ".has-messages", "");
  auto peeked = peek_inbox(Home::resolve(), "alice");
  ASSERT_TRUE(peeked.has_value());
  EXPECT_TRUE(peeked->messages.empty());
  EXPECT_FALSE(path_exists(moxery() / "alice" / ".has-messages"));
}

TEST_F(Inbox, SkipsExpiredAndDeliveredRowsAndLeavesThemAsTheyAre) {
  make_perch("alice");
  // Read once, so that the ages below share one base. "expired" ran out 90 seconds ago (100 old,
  // 10 to live), "fresh" has 3500 seconds left, and "forever" shows that a negative time to live
  // sets no limit.
  const auto now = now_unix_seconds();
  insert_row("alice", "expired", now - 100, 10);
  insert_row("alice", "delivered", now, 0, 1);
  insert_row("alice", "fresh", now - 100, 3600);
  insert_row("alice", "forever", now - 100, -5);

  auto taken = take("alice");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"fresh", "forever"}));

  // Queries the table itself to see the flag as stored. The expired row still has delivered = 0,
  // so the take passed over it without marking or deleting it.
  auto spool = open_spool("alice", moxery());
  auto undelivered = spool->prepare("SELECT body FROM messages WHERE delivered = 0");
  ASSERT_TRUE(undelivered.has_value());
  ASSERT_TRUE(undelivered->step().value());
  EXPECT_EQ(undelivered->column_text(0), "expired");
  // No second row: the two messages taken were marked.
  EXPECT_FALSE(undelivered->step().value());
}

TEST_F(Inbox, RefusesInvalidIdsAndNeverCreatesAPerch) {
  // An id names a directory under the moxery, so an empty one, a parent step, a path separator and
  // a colon are refused before they can lead elsewhere.
  for (const char* id : {"", "..", "a/b", "c:d"}) {
    auto read = take(id);
    EXPECT_FALSE(read.has_value()) << id;
  }
  // A well-formed id without a perch is no error. It reads as empty, and reading must not create
  // the directory.
  auto missing = take("nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(path_exists(moxery() / "nobody"));
}

TEST_F(Inbox, TwoReadersNeverTakeTheSameMessage) {
  make_perch("alice");
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) enqueue("alice", "", std::to_string(i));

  std::vector<InboxMessage> first, second;
  // Captures nothing, as take() is static. Each thread fills a list of its own, so no lock is
  // needed; the lists may be read only after both joins.
  auto reader = [](std::vector<InboxMessage>& into) {
    for (int round = 0; round < 5; ++round) {
      auto taken = take("alice");
      // Meeting the other reader must not surface as an error. The ASSERT_ ends this thread's
      // function only, and the counts below would then fall short.
      ASSERT_TRUE(taken.has_value()) << taken.error().message;
      into.insert(into.end(), taken->begin(), taken->end());
    }
  };
  std::thread a(reader, std::ref(first));
  std::thread b(reader, std::ref(second));
  a.join();
  b.join();

  // Keeps duplicates, unlike the set below. Forty ids show the right total, and forty distinct
  // ones rule out that one message was taken twice while another was lost.
  std::multiset<std::int64_t> ids;
  for (const auto* list : {&first, &second}) {
    for (const auto& m : *list) ids.insert(m.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
}

// Shown messages are marked delivered; what was not shown stays pending
// with its marker.
TEST_F(Inbox, ATakeMarksOnlyTheMessagesShown) {
  make_perch("alice");
  for (const char* body : {"one", "two", "three"}) enqueue("alice", "bob", body);

  struct Case {
    std::size_t shown;
    std::int64_t left;
  };
  // The cases build on one another in one spool: 3 pending, none shown, 3 left; then 2 shown, 1
  // left; then the last one shown, 0 left. Their order must not change.
  for (const auto& c : {Case{0, 3}, Case{2, 1}, Case{1, 0}}) {
    auto take = take_inbox(Home::resolve(), "alice");
    ASSERT_TRUE(take.has_value()) << take.error().message;
    EXPECT_EQ(take->messages().size(), static_cast<std::size_t>(c.left) + c.shown);
    // Narrows the take to its first `shown` messages before the commit; with 0 the commit still
    // succeeds and marks nothing.
    take->leave_pending_after(c.shown);
    EXPECT_EQ(take->remaining(), c.left);
    ASSERT_TRUE(take->commit(kShownByRecv).has_value());
    EXPECT_EQ(pending("alice"), c.left);
    EXPECT_EQ(path_exists(moxery() / "alice" / ".has-messages"), c.left > 0);
  }
}

// A reading gives the messages one at a time, its read transaction open
// meanwhile: a sender stores a message all the same, and the commit marks
// only what the reading gave, so the rest and the late one stay pending.
TEST_F(Inbox, AReadingHoldsUpNoSenderAndMarksOnlyWhatItGave) {
  make_perch("alice");
  for (const char* body : {"one", "two", "three"}) enqueue("alice", "bob", body);
  // Unlike a take, which holds its messages as a list, a reading is advanced by next(), and how
  // far it got decides what the commit marks.
  auto reading = read_inbox(Home::resolve(), "alice");
  ASSERT_TRUE(reading.has_value()) << reading.error().message;
  EXPECT_FALSE(reading->found_none());
  for (const char* body : {"one", "two"}) {
    auto message = reading->next();
    ASSERT_TRUE(message.has_value() && *message != nullptr);
    EXPECT_EQ((*message)->body, body);
  }
  // Sent while the reading is still open. It must neither wait for the reading nor be marked by
  // its commit.
  enqueue("alice", "carol", "late");
  ASSERT_TRUE(reading->commit(kShownByRecv).has_value());
  // "three" was never asked for and "late" came afterwards, which makes two.
  EXPECT_EQ(pending("alice"), 2);
  EXPECT_TRUE(path_exists(moxery() / "alice" / ".has-messages"));

  auto rest = take("alice");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(bodies(*rest), (std::vector<std::string>{"three", "late"}));
}

TEST_F(Inbox, AReadingOfNoMailSaysSo) {
  make_perch("alice");
  // A perch without mail and an id without a perch must look the same to the reader.
  for (const char* id : {"alice", "nobody"}) {
    auto reading = read_inbox(Home::resolve(), id);
    ASSERT_TRUE(reading.has_value()) << reading.error().message;
    EXPECT_TRUE(reading->found_none());
    auto message = reading->next();
    ASSERT_TRUE(message.has_value());
    // The end of the mail is a null pointer inside a successful result, so callers have to test
    // both the result and the pointer.
    EXPECT_EQ(*message, nullptr);
    EXPECT_TRUE(reading->commit(kShownByRecv).has_value());
  }
  EXPECT_FALSE(path_exists(moxery() / "nobody"));
}

}  // namespace
}  // namespace mox
