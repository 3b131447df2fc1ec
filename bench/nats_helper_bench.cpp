// What the NATS helper costs a remote send of a statically linked mox: each
// such send starts mox-nats (a dynamically linked program: the loader,
// libnats and its TLS libraries) before it can connect. Median and worst of
// 200 each:
//   - mox-nats started and ended, with no connection: the process alone;
//   - a connection through the helper: started, connected, closed, which is
//     the NATS side's start-up that every remote send pays;
//   - a whole `mox send bob@b` process (helper, connection, the roster read,
//     the publish and JetStream's acknowledgement) beside a whole local
//     `mox send bob` into a spool.
//
//   mox_nats_helper_bench [path/to/nats-server]
//
// Built beside mox and mox-nats, as its own NATS client looks for the helper
// beside the running program. The server runs on a free loopback port with a
// temporary store; machine b is put on the roster by one `mox relay --once`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/relay/config.hpp"
#include "nats/client.hpp"
#include "nats_bench.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using mox::bench::Clock;
using mox::bench::report;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 200;

std::vector<Clock::duration> timed(const std::function<void()>& work) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(Clock::now() - start);
  }
  return times;
}

// Runs a program to its end; false when it could not start or failed.
bool run(const std::string& program, const std::vector<std::string>& args) {
  auto child = mox::platform::Child::start(program, args, false);
  if (!child) return false;
  auto exit = child->drain_and_wait();
  return exit && exit->code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!mox::nats::available()) {
    std::fprintf(stderr, "%s\n", std::string(mox::nats::built_without_nats()).c_str());
    return 1;
  }
  const std::string server = argc > 1 ? argv[1] : "/usr/sbin/nats-server";
  const auto self = mox::platform::current_executable();
  const auto mox_program = mox::platform::path_to_text(self.parent_path() / ("mox" + self.extension().string()));
  const auto helper = mox::platform::path_to_text(self.parent_path() / ("mox-nats" + self.extension().string()));
  const auto dir = fs::temp_directory_path() / ("mox-helper-bench-" + std::to_string(mox::platform::current_process_id()));
  fs::create_directories(dir / "home" / "moxery" / "bob");
  auto nats_server = mox::bench::start_nats_server(server, dir);
  if (!nats_server) {
    std::fprintf(stderr, "%s\n", nats_server.error().c_str());
    return 1;
  }
  if (!run(mox_program, {"relay", "--once"})) {
    std::fprintf(stderr, "mox relay --once failed\n");
    return 1;
  }
  const auto config = mox::relay_config();

  auto started = timed([&] {
    auto child = mox::platform::Child::start(helper, {}, true);
    if (child) static_cast<void>(child->drain_and_wait());  // its input closed: it ends at once
  });
  auto connected = timed([&] { static_cast<void>(mox::nats::Connection::connect(config->nats)); });
  auto remote = timed([&] { run(mox_program, {"send", "bob@b", "hello", "--from", "alice"}); });
  auto local = timed([&] { run(mox_program, {"send", "bob", "hello", "--from", "alice"}); });

  report("mox-nats started and ended (no connection)", started);
  report("connect through mox-nats (start, connect, close)", connected);
  report("mox send bob@b, whole process", remote);
  report("mox send bob (local spool), whole process", local);

  mox::platform::terminate_process(nats_server->pid());
  static_cast<void>(nats_server->drain_and_wait());
  fs::remove_all(dir);
  return 0;
}
