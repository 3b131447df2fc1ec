#include "commands/relay/delivery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/socket_address.hpp"
#include "commands/messaging/inbox.hpp"
#include "platform/net.hpp"
#include "stores/registry.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

class RelayDelivery : public testing::TempHome {
 protected:
  static RemoteMessage from_alice_at_a(std::string to, std::string message_id) {
    return RemoteMessage{std::move(message_id), std::move(to), "alice", "a", "hi", false};
  }

  // The address of a listener that has closed again: connecting is refused.
  static std::string closed_address() {
    auto listener = platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
    return to_text(listener->local_address());
  }
};

// The relay hands a message over as send does: a listener whose process is
// gone loses its registry entry, and the message goes to the spool, once
// however often JetStream delivers it.
TEST_F(RelayDelivery, AGoneListenersMessageIsSpooledOnceAndItsEntryDropped) {
  make_perch("bob");
  ASSERT_TRUE(register_agent("bob", closed_address(), testing::kFreePid, "t", moxery()));
  const auto home = Home::resolve();

  EXPECT_EQ(hand_over(home, from_alice_at_a("bob", "m1")), Handover::Stored);
  EXPECT_EQ(hand_over(home, from_alice_at_a("bob", "m1")), Handover::AlreadyStored);
  EXPECT_FALSE(agent_address("bob", moxery()).has_value());

  auto pending = pending_messages(home, "bob");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].from, "alice@a");
  EXPECT_EQ((*pending)[0].body, "hi");
}

TEST_F(RelayDelivery, APerchThisMachineDoesNotHaveIsNoPerchAndIsNotMade) {
  EXPECT_EQ(hand_over(Home::resolve(), from_alice_at_a("ghost", "m1")), Handover::NoPerch);
  EXPECT_FALSE(std::filesystem::exists(moxery() / "ghost"));
}

}  // namespace
}  // namespace mox
