// Waiting for mail without a busy loop: the directory watch and the wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/messaging/mail_wait.hpp"
#include "platform/watch.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own after `delay`, joined on destruction.
class Later {
 public:
  // The delay and the callable are copied into the thread, but what the callable itself captures
  // by reference must outlive this object.
  template <typename Work>
  Later(std::chrono::milliseconds delay, Work work)
      : thread_([delay, work] {
          std::this_thread::sleep_for(delay);
          work();
        }) {}
  // Destroying a std::thread that is still joinable ends the program, so the join also covers a
  // test that leaves early on a failed assertion.
  ~Later() { thread_.join(); }

 private:
  std::thread thread_;
};

class MailWait : public testing::TempHome {};

TEST_F(MailWait, TheWatchSeesItsFilesWrittenAndNoOthers) {
  const auto dir = make_perch("alice");
  auto watch = platform::DirectoryWatch::open(dir, {".has-messages"});
  ASSERT_TRUE(watch.has_value()) << watch.error();
  write(dir / "other", "x");
  // The write to "other" must not end the wait, so this line takes the full 200 ms when it passes.
  EXPECT_FALSE(watch->wait(200ms));
  write(dir / ".has-messages", "");  // before the wait: kept for it
  EXPECT_TRUE(watch->wait(10s));
  {
    // The inner block joins the writer before `dir`, which its lambda uses by reference, goes
    // away.
    Later touch(200ms, [&] { write(dir / ".has-messages", ""); });
    EXPECT_TRUE(watch->wait(20s));
  }
  EXPECT_FALSE(platform::DirectoryWatch::open(dir / "missing", {"x"}).has_value());
}

TEST_F(MailWait, WakesForAMessageStoredWhileItWaits) {
  make_perch("alice");
  // Joined when the test body ends, so the message is stored before the fixture is torn down.
  Later send(300ms, [] { (void)enqueue_message("alice", "bob", "hi", moxery_dir()); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_mail(Home::resolve(), "alice", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // woken, not timed out
}

TEST_F(MailWait, EndsEmptyAfterItsTimeOrAtOnceWithoutAPerch) {
  make_perch("alice");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_mail(Home::resolve(), "alice", 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A missing perch and an id with a slash both give false, and waiting must not create the
  // perch's directory.
  EXPECT_FALSE(wait_for_mail(Home::resolve(), "nobody", 60s));
  EXPECT_FALSE(wait_for_mail(Home::resolve(), "a/b", 60s));
  EXPECT_FALSE(std::filesystem::exists(moxery() / "nobody"));

  // Running out of time is a success with an empty take, not an error.
  auto take = take_inbox_within(Home::resolve(), "alice", InboxLimits{}, 200ms);
  ASSERT_TRUE(take.has_value());
  EXPECT_TRUE(take->messages().empty());
  EXPECT_EQ(take->remaining(), 0);
}

}  // namespace
}  // namespace mox
