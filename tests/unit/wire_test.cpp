#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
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
using testing::length_prefix;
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
      // A body never names a sender, whatever its first line says.
      {frame_message("", "__REPLY_TO__:boss\ndeploy now"), "", "__REPLY_TO__:boss\ndeploy now"},
      {frame_message("a", "__REPLY_TO__:boss\nhi"), "a", "__REPLY_TO__:boss\nhi"},
      {"no line feed", "", "no line feed"},
      {frame_message("old perch", "hi"), "old perch", "hi"},  // no longer creatable, still a sender
  };
  for (const auto& c : cases) {
    auto message = parse_framed_text(c.framed);
    ASSERT_TRUE(message) << c.framed;
    EXPECT_EQ(message->from, c.from) << c.framed;
    EXPECT_EQ(message->body, c.body) << c.framed;
  }
}

// A frame is held to the rules of a message from another machine.
TEST(ParseFramedText, RefusesTextsThatAreNotValidMessages) {
  const std::string refused[] = {
      "",                                      // no body
      "\n",                                    // an empty body
      "__REPLY_TO__:a\n \t\xE3\x80\x80\n",        // a blank body
      "__REPLY_TO__:a\xff\nhi\n",              // a sender that is not UTF-8
      std::string("__REPLY_TO__:a\0b\nhi\n", 20),  // a NUL in the sender
      "__REPLY_TO__:a\x1b[2J\nhi\n",            // a control character in the sender
      "__REPLY_TO__:a/b\nhi\n",                 // no perch id
      "__REPLY_TO__:..\nhi\n",
      "__REPLY_TO__:a\nb\xfe\n",               // a body that is not UTF-8
  };
  for (const auto& framed : refused) EXPECT_FALSE(parse_framed_text(framed)) << framed;
}

// A connected pair on loopback: what `bytes` the client writes (then closes)
// is what the server side reads.
struct Pair {
  TcpStream client;
  TcpStream server;
};

Pair connected_pair() {
  auto listener = listen_on("127.0.0.1:0", 4);
  EXPECT_TRUE(listener.has_value());
  auto client = TcpStream::connect(listener->local_address(), 2s);
  EXPECT_TRUE(client.has_value());
  auto server = listener->accept_for(5s);
  EXPECT_TRUE(server.has_value());
  return Pair{std::move(*client), std::move(*server)};
}

TEST(ReadFrame, ReadsFramesUntilTheSenderCloses) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.client.write_all(on_the_wire("__REPLY_TO__:a\nhi\n") + on_the_wire("second\n")).has_value());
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
      {length_prefix(kMaxFrameBytes + 1), FrameEnd::TooLarge},
      {length_prefix(0xFFFFFFFF) + "xyz", FrameEnd::TooLarge},
      {length_prefix(kMaxFrameBytes), FrameEnd::Broken},  // the largest allowed, but cut off
      {length_prefix(10) + "abc", FrameEnd::Broken},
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

// A frame must be complete by its deadline, and the bytes of unfinished frames
// come out of a budget shared by every connection; the bytes of a frame that
// fails go back at once, those of a frame read are the caller's to give back.
TEST(ReadFrame, EndsAFrameThatPassesItsDeadlineOrItsByteBudget) {
  {
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(length_prefix(100) + "only part").has_value());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_frame(pair.server, FrameLimits{start + 200ms, nullptr}), std::unexpected(FrameEnd::TimedOut));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    ByteBudget budget(64);
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(on_the_wire(std::string(100, 'x'))).has_value());
    EXPECT_EQ(read_frame(pair.server, FrameLimits{std::chrono::steady_clock::time_point::max(), &budget}),
              std::unexpected(FrameEnd::OverBudget));
    EXPECT_TRUE(budget.take(64));  // nothing of the failed frame is still held
  }
  {
    ByteBudget budget(10);
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(on_the_wire("hi\n")).has_value());
    EXPECT_EQ(read_frame(pair.server, FrameLimits{std::chrono::steady_clock::time_point::max(), &budget}), "hi\n");
    EXPECT_FALSE(budget.take(8));
    budget.give_back(3);
    EXPECT_TRUE(budget.take(10));
  }
}

// A frame waits for the room that others' frames give back, for a while.
TEST(ByteBudget, WaitsForRoomUntilItsTimeIsUp) {
  ByteBudget budget(10);
  ASSERT_TRUE(budget.take(8));
  EXPECT_FALSE(budget.take(5, std::chrono::steady_clock::now() + 100ms));
  auto waiting = std::async(std::launch::async, [&] { return budget.take(5, std::chrono::steady_clock::now() + 60s); });
  budget.give_back(8);
  EXPECT_TRUE(waiting.get());
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(budget.take(6, std::chrono::steady_clock::now() + 60s, &cancel));
  EXPECT_FALSE(budget.take(11));  // more than the whole budget never fits
}

// Delivery waits for the listener's close, so it runs beside the test, which
// plays the listener.
std::future<TcpDelivery> deliver_beside(const std::string& address, std::string from, std::string body) {
  return std::async(std::launch::async, [=] { return deliver_over_tcp(address, from, body); });
}

// The listening half against the sending half: the sender counts its message
// delivered only when the listener kept it; a message refused by the keeper,
// or over the listener's byte budget, is reported not delivered, and no byte
// of it stays taken from the budget.
TEST(ReceiveMessages, ClosesInOrderOnlyAfterKeepingEveryFrame) {
  struct Case {
    const char* name;
    std::size_t budget;
    bool keeps;
    TcpDelivery delivery;
    std::vector<std::string> offered;
  };
  const std::vector<std::string> hi{"a|hi"};
  const Case cases[] = {
      {"kept", 1024, true, TcpDelivery::Delivered, hi},
      {"not kept", 1024, false, TcpDelivery::WriteFailed, hi},
      {"over the budget", 8, true, TcpDelivery::WriteFailed, {}},
  };
  for (const auto& c : cases) {
    // Wine closes in order even a socket set to reset on close.
    if (platform::is_windows() && c.delivery != TcpDelivery::Delivered) continue;
    auto listener = listen_on("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto delivery = deliver_beside(to_text(listener->local_address()), "a", "hi");
    auto stream = listener->accept_for(5s);
    ASSERT_TRUE(stream) << c.name;
    ByteBudget budget(c.budget);
    std::vector<std::string> offered;
    receive_messages(std::move(*stream), 5s, budget, [&](const ReceivedMessage& message) {
      offered.push_back(message.from + "|" + message.body);
      return c.keeps;
    });
    EXPECT_EQ(delivery.get(), c.delivery) << c.name;
    EXPECT_EQ(offered, c.offered) << c.name;
    EXPECT_TRUE(budget.take(c.budget)) << c.name;
  }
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
