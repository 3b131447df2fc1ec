#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "commands/hosts/hook_wait.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/perches/join.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/helper_programs.hpp"
#include "platform/process.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

// A host stands in as a child process that holds the waiter's perch.
class Waiter : public testing::TempHome {
 protected:
  void SetUp() override { ASSERT_TRUE(join(home_, "alice", host_.pid()).has_value()); }

  // Runs the waiter while `meanwhile` acts on another thread a little later.
  std::expected<bool, std::string> wait_while(const std::function<void()>& meanwhile, std::ostream& shown,
                                              std::chrono::milliseconds limit = 60s) {
    // Read before `meanwhile` may end and reap the host on the other thread.
    const auto host = host_.pid();
    std::thread other([&] {
      std::this_thread::sleep_for(300ms);
      meanwhile();
    });
    auto woken = wait_for_session_mail(home_, "alice", host, limit, shown);
    other.join();
    return woken;
  }

  platform::Child host_ = testing::start_helper({"sleep", "60000"});
  const Home home_ = Home::resolve();
};

TEST_F(Waiter, ShowsMailThatArrivesWhileItWaitsAndMarksItDelivered) {
  std::ostringstream shown;
  auto woken = wait_while([&] { ASSERT_TRUE(enqueue_message("alice", "bob", "are you there?", moxery())); }, shown);
  ASSERT_TRUE(woken.has_value()) << woken.error();
  EXPECT_TRUE(*woken);
  EXPECT_NE(shown.str().find("bob: are you there?"), std::string::npos) << shown.str();
  EXPECT_TRUE(pending_messages(home_, "alice")->empty());
}

TEST_F(Waiter, EndsQuietlyAtItsLimit) {
  std::ostringstream shown;
  auto woken = wait_while([] {}, shown, 500ms);
  ASSERT_TRUE(woken.has_value()) << woken.error();
  EXPECT_FALSE(*woken);
  EXPECT_EQ(shown.str(), "");
}

// Each reason to stop ends the wait long before its limit, and leaves the
// mail that comes later for the next reader.
TEST_F(Waiter, EndsWhenItsHostEndsItsPerchIsLeftOrANewerWaiterCame) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"host ended", [this] { host_.release(); }},  // ended and reaped
      {"perch left", [this] { ASSERT_TRUE(leave(home_, "alice", host_.pid()).has_value()); }},
      {"newer waiter", [this] { write_file(home_.perch("alice")->waiter, "1"); }},
  };
  for (const auto& c : cases) {
    // The last case's host, ended: Windows may show it running a moment
    // after it was terminated, and it still holds the perch until then.
    const auto last_host = host_.pid();
    host_.release();
    for (int tries = 0; platform::is_process_alive(last_host) && tries < 1000; ++tries) {
      std::this_thread::sleep_for(10ms);
    }
    host_ = testing::start_helper({"sleep", "60000"});
    auto joined = join(home_, "alice", host_.pid());
    ASSERT_TRUE(joined.has_value()) << c.name << ": " << joined.error();
    std::ostringstream shown;
    const auto began = std::chrono::steady_clock::now();
    auto woken = wait_while(c.act, shown);
    ASSERT_TRUE(woken.has_value()) << c.name << ": " << woken.error();
    EXPECT_FALSE(*woken) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.name << ": it waited for its limit";
    EXPECT_EQ(shown.str(), "") << c.name;
  }
}

}  // namespace
}  // namespace mox
