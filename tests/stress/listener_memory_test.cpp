// A listener under many large frames at once: its memory stays within its
// bound, wave after wave. The test prints the peak and what it holds after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/child.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "stores/registry.hpp"
#include "stores/wire.hpp"
#include "stress/stress_support.hpp"
#include "fixtures/frames.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;

// What a listener may hold in all: 32 MiB of frames being read or kept, the
// one message being stored and the one being shown, and the program itself.
constexpr std::uint64_t kListenerBound = 128u * 1024 * 1024;
constexpr int kSenders = 32;

// A field of /proc/PID/status in bytes ("VmHWM", the peak of the resident
// set, or "VmRSS"); nullopt where there is no such file.
std::optional<std::uint64_t> status_bytes(std::uint32_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (status >> name) {
    std::uint64_t kib = 0;
    if (name == field + ":" && status >> kib) return kib * 1024;
    status.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

// Sends `wire` (one whole frame) and says whether the listener closed in
// order, as deliver_over_tcp would, without a copy of its own of the frame.
bool offer(const SocketAddress& address, const std::string& wire) {
  auto stream = platform::TcpStream::connect(address, 2s);
  if (!stream || !stream->write_all(wire) || !stream->shutdown_write()) return false;
  char byte;
  for (;;) {
    auto ready = stream->wait_readable(10s);
    if (!ready || !*ready) return false;
    auto got = stream->read_some(&byte, 1);
    if (!got) return false;
    if (*got == 0) return true;
  }
}

class ListenerMemory : public testing::TempHome {};

TEST_F(ListenerMemory, StaysWithinItsBoundUnderManyLargeFramesAtOnce) {
  if (!status_bytes(platform::current_process_id(), "VmHWM")) {
    GTEST_SKIP() << "the peak memory of a process is read from /proc/PID/status, which only Linux has";
  }
  auto listener = testing::start_mox({"listen", "p", "--json"});
  ASSERT_TRUE(testing::eventually([&] { return agent_address("p", moxery()).has_value(); }));
  auto address = parse_socket_address(*agent_address("p", moxery()));
  ASSERT_TRUE(address);
  const std::string wire = testing::on_the_wire("__REPLY_TO__:a\n" + std::string(kMaxFrameBytes - 64, 'x') + "\n");

  const int waves = testing::scaled(3);
  int kept = 0;
  for (int wave = 0; wave < waves; ++wave) {
    std::vector<std::future<bool>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::async(std::launch::async, [&] { return offer(*address, wire); }));
    }
    for (auto& sender : senders) kept += sender.get() ? 1 : 0;
    auto peak = status_bytes(listener.pid(), "VmHWM");
    ASSERT_TRUE(peak);
    std::cout << "wave " << wave + 1 << ": listener peak " << *peak / (1024 * 1024) << " MiB, "
              << kept << " frames kept so far" << std::endl;
    if (testing::memory_is_plain()) {
      EXPECT_LE(*peak, kListenerBound);
    }
  }
  std::this_thread::sleep_for(500ms);
  std::cout << "listener holds " << status_bytes(listener.pid(), "VmRSS").value_or(0) / (1024 * 1024)
            << " MiB after the waves" << std::endl;
  EXPECT_GE(kept, 1);
  ASSERT_TRUE(platform::request_interrupt(listener.pid()));
  EXPECT_TRUE(listener.drain_and_wait().has_value());
}

}  // namespace
}  // namespace mox
