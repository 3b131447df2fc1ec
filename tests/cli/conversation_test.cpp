// `mox listen` as a real listening process, and `mox send` talking to it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/socket_address.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::eventually;
using testing::run_mox;
using testing::start_mox;

class Conversation : public testing::TempHome {
 protected:
  // Starts `mox listen` with `args` and waits for its registry row.
  platform::Child listen(const std::vector<std::string>& args) {
    auto child = start_mox(args);
    const bool registered = eventually([&] { return agent_pid("alice", moxery()) == child.pid(); });
    if (!registered) {
      platform::terminate_process(child.pid());
      auto exit = child.drain_and_wait();
      ADD_FAILURE() << "the listener never registered: " << (exit ? exit->err : exit.error());
    }
    return child;
  }

  std::optional<std::string> address() { return agent_address("alice", moxery()); }

  static std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    }
    return lines;
  }

  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

TEST_F(Conversation, ListenHearsSendersThenWithdraws) {
  auto listener = listen({"listen", "alice", "--json", "--count", "2"});
  ASSERT_FALSE(HasFailure());
  auto shown = run_mox({"list", "--json"});
  EXPECT_NE(shown.out.find(R"({"id":"alice","pending":0,"state":"listener","online":true,"is_live":false})"),
            std::string::npos)
      << shown.out;

  auto sent = run_mox({"send", "alice", "hi", "--from", "bob"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(testing::without_ids(sent.out), "sent to alice\n");
  auto piped = run_mox({"send", "alice", "-", "--json"}, "two\nlines\n");
  EXPECT_EQ(testing::without_ids(piped.out), "{\"target\":\"alice\",\"status\":\"sent\",\"queued\":false}\n");

  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;
  auto heard = json_lines(exit->out);
  ASSERT_EQ(heard.size(), 2u) << exit->out;
  EXPECT_EQ(heard[0]["from"], "bob");
  EXPECT_EQ(heard[0]["body"], "hi");
  EXPECT_EQ(heard[1]["from"], "");
  EXPECT_EQ(heard[1]["body"], "two\nlines");
  // Both went over TCP: nothing waits in the spool.
  EXPECT_EQ(run_mox({"recv", "alice"}).out, "no messages for alice\n");
  EXPECT_EQ(address(), std::nullopt);
  EXPECT_FALSE(path_exists(moxery() / "alice" / "ready"));
}

TEST_F(Conversation, ListenSurvivesBrokenAndOversizedFrames) {
  auto listener = listen({"listen", "alice", "--count", "1"});
  ASSERT_FALSE(HasFailure());
  auto target = parse_socket_address(address().value_or(""));
  ASSERT_TRUE(target.has_value());
  {
    auto oversized = platform::TcpStream::connect(*target, 2s);
    ASSERT_TRUE(oversized.has_value());
    ASSERT_TRUE(oversized->write_all(std::string("\x01\x00\x00\x01", 4)).has_value());  // 16 MiB + 1
    auto cut_off = platform::TcpStream::connect(*target, 2s);
    ASSERT_TRUE(cut_off.has_value());
    ASSERT_TRUE(cut_off->write_all(std::string("\x00\x00\x00\x20part", 8)).has_value());
  }  // both senders go away mid-frame
  EXPECT_EQ(run_mox({"send", "alice", "still", "here", "--from", "bob"}).code, 0);

  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;
  EXPECT_EQ(exit->out.find("listening as alice on 127.0.0.1:"), 0u) << exit->out;
  EXPECT_NE(testing::without_ids(exit->out).find("  (unverified) bob: still here\n"), std::string::npos) << exit->out;
  EXPECT_EQ(exit->out.find("part"), std::string::npos) << exit->out;
}

TEST_F(Conversation, AnInterruptedListenerWithdrawsItsRegistration) {
  auto listener = listen({"listen", "alice", "--address", "[::1]:0"});
  ASSERT_FALSE(HasFailure());
  if (!platform::request_interrupt(listener.pid())) {
    platform::terminate_process(listener.pid());
    (void)listener.drain_and_wait();
    GTEST_SKIP() << "a single process cannot be interrupted on this system";
  }
  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->code, 0) << exit->err;
  EXPECT_EQ(exit->out.find("listening as alice on [::1]:"), 0u) << exit->out;
  EXPECT_EQ(address(), std::nullopt);
  EXPECT_FALSE(path_exists(moxery() / "alice" / "ready"));
}

// A listener that dies without withdrawing: the next send finds its address
// dead and its process gone, drops the registration and queues the message.
TEST_F(Conversation, MessagesToAKilledListenerWaitInTheSpool) {
  auto listener = listen({"listen", "alice"});
  ASSERT_FALSE(HasFailure());
  platform::terminate_process(listener.pid());
  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  const auto pid = listener.pid();
  listener.release();  // reaped: its id may now name no process
  // Some systems (Wine among them) keep an ended process's id for a moment.
  ASSERT_TRUE(eventually([&] { return !platform::is_process_alive(pid); }));
  ASSERT_TRUE(address().has_value());

  auto sent = run_mox({"send", "alice", "are you there?", "--from", "bob", "--json"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(testing::without_ids(sent.out), "{\"target\":\"alice\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(address(), std::nullopt);

  auto inbox = run_mox({"recv", "alice"});
  EXPECT_EQ(inbox.code, 0);
  EXPECT_NE(testing::without_ids(inbox.out).find("  (unverified) bob: are you there?\n"), std::string::npos) << inbox.out;
}

// `mox listen alice | head -n 1`: the reader goes after the first line, so
// messages cannot be shown. They are kept in the spool, and the listener
// withdraws instead of dying of a broken pipe. (A message written while the
// reader is still on its way out vanishes with the pipe, as with any
// program; only the second one is sure to meet the closed pipe, and --count
// ends the listener either way.)
TEST_F(Conversation, MessagesThatCannotBeShownAreKeptInTheSpool) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell";
  const auto command = "'" + path_to_text(testing::mox_program()) + "' listen alice --count 2 | head -n 1";
  auto pipeline = platform::Child::start("sh", {"-c", command}, false);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
  ASSERT_TRUE(eventually([&] { return address().has_value(); }));

  EXPECT_EQ(run_mox({"send", "alice", "one", "--from", "bob"}).code, 0);
  EXPECT_EQ(run_mox({"send", "alice", "two", "--from", "bob"}).code, 0);
  auto exit = pipeline->drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->out.find("listening as alice"), 0u) << exit->out;
  EXPECT_EQ(address(), std::nullopt);
  EXPECT_NE(testing::without_ids(run_mox({"recv", "alice"}).out).find("  (unverified) bob: two\n"), std::string::npos);
}

TEST_F(Conversation, ListenRefusesABadIdOrAnAddressBeyondThisMachine) {
  for (const char* id : {"a/b", "..", "c:d"}) {
    auto run = run_mox({"listen", id});
    EXPECT_EQ(run.code, 2) << id;
    EXPECT_NE(run.err.find("is refused: a perch id is"), std::string::npos) << run.err;
  }
  auto run = run_mox({"listen", "alice", "--address", "0.0.0.0:0"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("loopback"), std::string::npos) << run.err;
  EXPECT_EQ(address(), std::nullopt);
}

}  // namespace
}  // namespace mox
