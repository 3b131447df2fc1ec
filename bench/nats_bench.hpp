// What the NATS benchmarks share: timing and its report, and a nats-server of
// their own on a free loopback port that this process's mox is pointed at.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/path.hpp"

namespace mox::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "<what>  median … ms   worst … ms".
inline void report(const char* what, std::vector<Clock::duration> times) {
  std::ranges::sort(times);
  std::printf("%-52s median %8.3f ms   worst %8.3f ms\n", what, ms(times[times.size() / 2]), ms(times.back()));
}

inline SocketAddress loopback(std::uint16_t port) {
  return *parse_socket_address("127.0.0.1:" + std::to_string(port));
}

// Starts `server` with JetStream on a free loopback port, its store in
// `dir`/store, waits until it accepts connections, and sets this process's
// environment so that mox runs as machine "b" on stream "bench" with its home
// in `dir`/home.
inline std::expected<platform::Child, std::string> start_nats_server(const std::string& server,
                                                                     const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  const auto port = platform::TcpListener::bind(loopback(0), 1)->local_address().port;
  auto child = platform::Child::start(
      server, {"-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", platform::path_to_text(dir / "store")},
      false);
  if (!child) return std::unexpected("cannot start " + server + ": " + child.error());
  while (!platform::TcpStream::connect(loopback(port), 200ms)) std::this_thread::sleep_for(50ms);
  platform::set_env("JARN_HOME", platform::path_to_text(dir / "home"));
  platform::set_env("MOX_NATS_URL", "nats://127.0.0.1:" + std::to_string(port));
  platform::set_env("MOX_NATS_STREAM", "bench");
  platform::set_env("MOX_MACHINE", "b");
  return child;
}

}  // namespace mox::bench
