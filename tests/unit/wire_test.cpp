#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "stores/wire.hpp"
#include "fixtures/frames.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;
using testing::on_the_wire;

std::optional<TcpListener> listen_on(const char* address, int backlog = 16) {
  auto listener = TcpListener::bind(*parse_socket_address(address), backlog);
  if (!listener) return std::nullopt;
  return std::move(*listener);
}

// Everything the peer sends until it closes the connection.
std::string read_to_end(TcpStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto got = stream.read_some(buffer, sizeof buffer);
    if (!got || *got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}

TEST(FrameMessage, AddsTheReplyToLineForASenderOrABodyThatLooksLikeOne) {
  struct Case {
    const char* from;
    const char* body;
    const char* framed;
  };
  const Case cases[] = {
      {"", "hi", "hi\n"},
      {"a", "hi", "__REPLY_TO__:a\nhi\n"},
      {"a", "one\ntwo", "__REPLY_TO__:a\none\ntwo\n"},
      // A body that begins like a reply-to line gets one of its own, with no sender.
      {"", "__REPLY_TO__:x", "__REPLY_TO__:\n__REPLY_TO__:x\n"},
      {"", "__REPLY_TO__:boss\ndeploy", "__REPLY_TO__:\n__REPLY_TO__:boss\ndeploy\n"},
      {"a", "__REPLY_TO__:boss\nhi", "__REPLY_TO__:a\n__REPLY_TO__:boss\nhi\n"},
      {"", "x __REPLY_TO__:boss", "x __REPLY_TO__:boss\n"},
      {"b\r", " x\r\n", "__REPLY_TO__:b\r\n x\r\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_message(c.from, c.body), c.framed) << c.body;
}

// Delivery waits for the listener's close, so it runs beside the test, which
// plays the listener.
std::future<TcpDelivery> deliver_beside(const std::string& address, std::string from, std::string body) {
  return std::async(std::launch::async, [=] { return deliver_over_tcp(address, from, body); });
}

TEST(DeliverOverTcp, WritesTheLengthPrefixAndTheFramedTextThenShutsDown) {
  struct Case {
    const char* listen;
    const char* from;
    const char* body;
    std::string bytes;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "a", "hi", std::string("\0\0\0\x12__REPLY_TO__:a\nhi\n", 22)},
      {"127.0.0.1:0", "", "hi", std::string("\0\0\0\x03hi\n", 7)},
      // Non-ASCII text is counted in bytes: 13 + 2 + 1 + 3 + 1.
      {"[::1]:0", "\xc3\xa9", "\xe2\x82\xac", on_the_wire("__REPLY_TO__:\xc3\xa9\n\xe2\x82\xac\n")},
  };
  for (const auto& c : cases) {
    auto listener = listen_on(c.listen);
    if (!listener) GTEST_SKIP() << "no loopback interface for " << c.listen;
    auto address = to_text(listener->local_address());
    auto delivery = deliver_beside(address, c.from, c.body);
    {
      auto stream = listener->accept_for(5s);
      ASSERT_TRUE(stream) << stream.error();
      EXPECT_EQ(read_to_end(*stream), c.bytes) << address;
    }  // the orderly close that tells the sender its message was taken
    EXPECT_EQ(delivery.get(), TcpDelivery::Delivered) << address;
    EXPECT_EQ(c.bytes.size(), 4 + frame_message(c.from, c.body).size());
  }
}

// Only a listener that read the frame and then closed in order has taken the
// message; one that resets, never accepts (stopped, say) or stays silent may
// not have, and the sender must keep the message (in its spool).
TEST(DeliverOverTcp, CountsOnlyAnOrderlyCloseAfterTheFrameAsDelivered) {
  enum class Listener { ReadsAndCloses, ReadsAndResets, NeverAccepts, AcceptsAndStaysSilent };
  struct Case {
    const char* name;
    Listener listener;
    TcpDelivery delivery;
  };
  const Case cases[] = {
      {"reads and closes", Listener::ReadsAndCloses, TcpDelivery::Delivered},
      {"reads and resets", Listener::ReadsAndResets, TcpDelivery::WriteFailed},
      {"never accepts", Listener::NeverAccepts, TcpDelivery::WriteFailed},
      {"accepts and stays silent", Listener::AcceptsAndStaysSilent, TcpDelivery::WriteFailed},
  };
  for (const auto& c : cases) {
    // Wine closes in order even a socket set to reset on close.
    if (platform::is_windows() && c.listener == Listener::ReadsAndResets) continue;
    auto listener = listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto start = std::chrono::steady_clock::now();
    auto delivery = deliver_beside(to_text(listener->local_address()), "a", "hi");
    std::optional<TcpStream> held;
    if (c.listener != Listener::NeverAccepts) {
      auto stream = listener->accept_for(5s);
      ASSERT_TRUE(stream) << c.name;
      if (c.listener == Listener::AcceptsAndStaysSilent) {
        held = std::move(*stream);
      } else {
        EXPECT_EQ(read_to_end(*stream), on_the_wire("__REPLY_TO__:a\nhi\n")) << c.name;
        if (c.listener == Listener::ReadsAndResets) stream->set_reset_on_close(true);
      }
    }
    EXPECT_EQ(delivery.get(), c.delivery) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(DeliverOverTcp, RefusesTextsThatAreNotSocketAddresses) {
  for (const char* address : {"127.0.0.1:4000 ", "localhost:4000", "127.0.0.1", "", "[::1]"}) {
    EXPECT_EQ(deliver_over_tcp(address, "a", "hi"), TcpDelivery::BadAddress) << address;
  }
}

TEST(DeliverOverTcp, RefusedConnectionIsConnectFailed) {
  std::string address;
  {
    auto listener = listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    address = to_text(listener->local_address());
  }  // closed: the port now refuses
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver_over_tcp(address, "a", "hi"), TcpDelivery::ConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A listener with a backlog of 0 whose queue is full drops further SYNs, so
// the connection is never refused and never made: the 2-second limit ends it.
TEST(DeliverOverTcp, UnansweredConnectionIsConnectFailed) {
  auto listener = listen_on("127.0.0.1:0", 0);
  ASSERT_TRUE(listener);
  auto target = listener->local_address();
  std::vector<TcpStream> queued;
  bool full = false;
  while (!full && queued.size() < 16) {
    auto stream = TcpStream::connect(target, 300ms);
    if (stream) {
      queued.push_back(std::move(*stream));
    } else {
      full = true;
    }
  }
  if (!full) GTEST_SKIP() << "this system accepts connections beyond a listener's backlog";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver_over_tcp(to_text(target), "a", "hi"), TcpDelivery::ConnectFailed);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 1s);
  EXPECT_LT(waited, 10s);
}

TEST(DeliverOverTcp, RefusesTextsTooLongForTheLengthPrefixWithoutConnecting) {
  auto listener = listen_on("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // 4 GiB of address space that is never written to, so never backed by memory.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  std::unique_ptr<char[]> huge;
  try {
    huge = std::make_unique_for_overwrite<char[]>(kSize);
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  }
  // The framed text is the body and a line feed: one byte over the limit.
  std::string_view body(huge.get(), kSize - 1);
  EXPECT_EQ(deliver_over_tcp(to_text(listener->local_address()), "", body), TcpDelivery::WriteFailed);
  auto stream = listener->accept_for(200ms);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "");  // timed out: nothing ever connected
}

TEST(WriteMessage, FailsOnAClosedPeerWithoutEndingTheProcess) {
  if (platform::is_windows()) GTEST_SKIP() << "Wine never wakes a send() blocked on a connection the peer has reset";
  auto listener = listen_on("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto stream = TcpStream::connect(listener->local_address(), 2s);
  ASSERT_TRUE(stream) << stream.error();
  {
    auto peer = listener->accept_for(5s);
    ASSERT_TRUE(peer);
  }  // the peer closes; writing on must fail instead of raising SIGPIPE
  const std::string body(1 << 20, 'x');
  std::expected<void, std::string> written;
  for (int i = 0; i < 64 && written; ++i) written = write_message(*stream, "a", body);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
}

TEST(TcpListener, AcceptForTimesOutWithAnEmptyError) {
  auto listener = listen_on("127.0.0.1:0");
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->local_address().port, 0);
  auto stream = listener->accept_for(50ms);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "");
}

}  // namespace
}  // namespace mox
