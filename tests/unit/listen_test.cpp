#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "commands/listen.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_record.hpp"
#include "stores/registry.hpp"
#include "stores/wire.hpp"
#include "support/perch_record.hpp"
#include "support/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;

SocketAddress loopback() { return *parse_socket_address("127.0.0.1:0"); }

std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string wire(std::string_view framed) {
  return prefix(static_cast<std::uint32_t>(framed.size())) + std::string(framed);
}

TEST(ParseFramedText, SplitsTheReplyToLineFromTheBody) {
  struct Case {
    std::string framed;
    const char* from;
    const char* body;
  };
  const Case cases[] = {
      {frame_message("bob", "hi"), "bob", "hi"},
      {frame_message("", "hi"), "", "hi"},
      {frame_message("bob", "one\ntwo\n"), "bob", "one\ntwo\n"},
      {frame_message("", "__REPLY_TO__:x"), "", "__REPLY_TO__:x"},  // no second line: a body
      {"no line feed", "", "no line feed"},
      {"", "", ""},
      {"__REPLY_TO__:a\xff\nb\xfe\n", "a\xEF\xBF\xBD", "b\xEF\xBF\xBD"},  // lossy UTF-8
  };
  for (const auto& c : cases) {
    auto message = parse_framed_text(c.framed);
    EXPECT_EQ(message.from, c.from) << c.framed;
    EXPECT_EQ(message.body, c.body) << c.framed;
  }
}

// A connected pair on loopback: what `bytes` the client writes (then closes)
// is what the server side reads.
struct Pair {
  TcpStream client;
  TcpStream server;
};

Pair connected_pair() {
  auto listener = TcpListener::bind(loopback(), 4);
  EXPECT_TRUE(listener.has_value());
  auto client = TcpStream::connect(listener->local_address(), 2s);
  EXPECT_TRUE(client.has_value());
  auto server = listener->accept_for(5s);
  EXPECT_TRUE(server.has_value());
  return Pair{std::move(*client), std::move(*server)};
}

TEST(ReadFrame, ReadsFramesUntilTheSenderCloses) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.client.write_all(wire("__REPLY_TO__:a\nhi\n") + wire("second\n")).has_value());
  { TcpStream closing = std::move(pair.client); }
  EXPECT_EQ(read_frame(pair.server), "__REPLY_TO__:a\nhi\n");
  EXPECT_EQ(read_frame(pair.server), "second\n");
  EXPECT_EQ(read_frame(pair.server), std::unexpected(FrameEnd::Closed));
}

TEST(ReadFrame, ReportsOversizedAndCutOffFrames) {
  struct Case {
    std::string bytes;
    FrameEnd end;
  };
  const Case cases[] = {
      {prefix(kMaxFrameBytes + 1), FrameEnd::TooLarge},
      {prefix(0xFFFFFFFF) + "xyz", FrameEnd::TooLarge},
      {prefix(kMaxFrameBytes), FrameEnd::Broken},  // the largest allowed, but cut off
      {prefix(10) + "abc", FrameEnd::Broken},
      {std::string("\0\0", 2), FrameEnd::Broken},
      {"", FrameEnd::Closed},
  };
  for (const auto& c : cases) {
    auto pair = connected_pair();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(pair.client.write_all(c.bytes).has_value());
    }
    { TcpStream closing = std::move(pair.client); }
    EXPECT_EQ(read_frame(pair.server), std::unexpected(c.end)) << c.bytes.size();
  }
}

// serve() on a thread of its own, collecting what it hears.
class Server {
 public:
  Server() : listener_(*TcpListener::bind(loopback(), 64)) {
    thread_ = std::thread([this] {
      serve(listener_, [this] { return stop_.load(); }, [this](const ReceivedMessage& m) {
        std::lock_guard lock(mutex_);
        heard_.insert(m.from + "|" + m.body);
      });
    });
  }
  ~Server() { stop(); }

  std::string address() const { return to_text(listener_.local_address()); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits (generously) until `count` messages have been heard.
  std::set<std::string> wait_for(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex_);
        if (heard_.size() >= count) return heard_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> heard_;
  std::thread thread_;
};

TEST(Serve, HearsManySendersAtOnceDespiteBrokenAndIdleOnes) {
  Server server;
  auto target = *parse_socket_address(server.address());

  // An idle sender holds its connection open and sends nothing; others must
  // not wait for it.
  auto idle = TcpStream::connect(target, 2s);
  ASSERT_TRUE(idle.has_value());
  {
    auto broken = TcpStream::connect(target, 2s);
    ASSERT_TRUE(broken.has_value());
    ASSERT_TRUE(broken->write_all(prefix(100) + "only part").has_value());
    auto oversized = TcpStream::connect(target, 2s);
    ASSERT_TRUE(oversized.has_value());
    ASSERT_TRUE(oversized->write_all(prefix(kMaxFrameBytes + 1)).has_value());
  }

  constexpr int kSenders = 16;
  std::vector<std::thread> senders;
  std::set<std::string> expected;
  for (int i = 0; i < kSenders; ++i) {
    auto from = "s" + std::to_string(i);
    expected.insert(from + "|message " + std::to_string(i));
    senders.emplace_back([&, i, from] {
      EXPECT_EQ(deliver_over_tcp(server.address(), from, "message " + std::to_string(i)),
                TcpDelivery::Delivered);
    });
  }
  for (auto& s : senders) s.join();

  EXPECT_EQ(server.wait_for(kSenders), expected);
  auto start = std::chrono::steady_clock::now();
  server.stop();  // returns although the idle sender is still connected
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(IsLoopback, AcceptsOnlyLoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},       {"127.255.0.9:80", true}, {"[::1]:0", true},
      {"[::ffff:127.0.0.1]:0", true}, {"0.0.0.0:0", false},  {"10.0.0.1:0", false},
      {"[::]:0", false},           {"[::2]:0", false},       {"[fe80::1%1]:0", false},
  };
  for (const auto& c : cases) {
    auto address = parse_socket_address(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_loopback(*address), c.loopback) << c.address;
  }
}

class PerchListenerTest : public testing::TempHome {};

TEST_F(PerchListenerTest, RegistersWhileAliveAndWithdrawsAfterwards) {
  const auto pid = platform::current_process_id();
  {
    auto perch = PerchListener::start("alice", loopback());
    ASSERT_TRUE(perch.has_value()) << perch.error();
    EXPECT_NE(perch->address().port, 0);
    EXPECT_EQ(agent_address("alice", moxery()), to_text(perch->address()));
    EXPECT_EQ(agent_pid("alice", moxery()), pid);
    EXPECT_EQ(read_perch_pid(moxery() / "alice"), pid);
    EXPECT_EQ(read_perch_info(moxery() / "alice")->state, PerchState::Listener);
    EXPECT_TRUE(perch_is_online("alice"));
  }
  EXPECT_EQ(agent_address("alice", moxery()), std::nullopt);
  EXPECT_FALSE(path_exists(moxery() / "alice" / "ready"));
  EXPECT_TRUE(path_exists(moxery() / "alice" / "info.json"));  // the perch stays, offline
  EXPECT_FALSE(perch_is_online("alice"));
}

TEST_F(PerchListenerTest, LeavesAnotherHostsRecordAndANewerRegistrationAlone) {
  auto dir = make_perch("alice");
  const auto record = testing::perch_record(4242, "live");
  write(dir / "info.json", record);
  {
    auto perch = PerchListener::start("alice", loopback());
    ASSERT_TRUE(perch.has_value()) << perch.error();
    EXPECT_FALSE(path_exists(dir / "ready"));
    // A newer listener of the same id took the row over.
    ASSERT_TRUE(register_agent("alice", "127.0.0.1:9", 4242, "later", moxery()).has_value());
  }
  EXPECT_EQ(agent_address("alice", moxery()), "127.0.0.1:9");
  EXPECT_EQ(read_file(dir / "info.json"), record);
}

TEST_F(PerchListenerTest, RefusesBadIdsAndAddressesBeyondThisMachine) {
  for (const char* id : {"", "..", "a/b", "a\\b", "c:"}) {
    EXPECT_FALSE(PerchListener::start(id, loopback()).has_value()) << id;
  }
  auto everywhere = PerchListener::start("alice", *parse_socket_address("0.0.0.0:0"));
  ASSERT_FALSE(everywhere.has_value());
  EXPECT_NE(everywhere.error().find("loopback"), std::string::npos);
  EXPECT_FALSE(path_exists(moxery() / "alice"));
  EXPECT_EQ(agent_address("alice", moxery()), std::nullopt);
}

}  // namespace
}  // namespace mox
