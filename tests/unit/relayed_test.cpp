/*
 * Checks that a message id is accepted once per perch, whether the message was put in the spool or
 * only marked as already heard. Storing and marking share one record of ids, so either one makes a
 * later delivery of that id a no-op.
 */
#include "stores/relayed.hpp"

#include <gtest/gtest.h>

#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

class Relayed : public testing::TempHome {};

TEST_F(Relayed, AMessageRedeliveredIsStoredOnce) {
  make_perch("bob");
  EXPECT_EQ(enqueue_relayed("bob", "alice@a", "hi", "m1", Sender::Claimed, moxery()), true);
  // False means already known, not failed: the result also has an error state, which would equal
  // neither value.
  EXPECT_EQ(enqueue_relayed("bob", "alice@a", "hi", "m1", Sender::Claimed, moxery()), false);
  EXPECT_EQ(enqueue_relayed("bob", "alice@a", "hi again", "m2", Sender::Claimed, moxery()), true);
  EXPECT_EQ(was_relayed("bob", "m1", moxery()), true);
  EXPECT_TRUE(std::filesystem::exists(moxery() / "bob" / ".has-messages"));

  auto inbox = pending_messages(Home::resolve(), "bob");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0].from, "alice@a");
  EXPECT_EQ((*inbox)[1].body, "hi again");
}

TEST_F(Relayed, AMessageHeardOverTcpIsMarked) {
  make_perch("bob");
  EXPECT_EQ(was_relayed("bob", "m9", moxery()), false);
  ASSERT_TRUE(mark_relayed("bob", "m9", moxery()));
  // The mark alone blocks the copy, so nothing is left pending for a message the listener already
  // received.
  EXPECT_EQ(enqueue_relayed("bob", "alice@a", "hi", "m9", Sender::Claimed, moxery()), false);
  EXPECT_EQ(count_pending("bob", moxery()), 0);
}

}  // namespace
}  // namespace mox
