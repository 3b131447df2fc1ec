/*
 * Runs a private nats-server on a loopback port with its own temporary store. Port and store are
 * chosen once, in the constructor, so after restart() the url still holds and the server finds its
 * earlier data. Tests call nats_unavailable before constructing one, because start() takes it for
 * granted that the program is installed.
 */
#include "support/nats_server.hpp"

#include <stdexcept>
#include <thread>

#include "stores/home.hpp"
#include "base/socket_address.hpp"
#include "nats/client.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/start_program.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mox::testing {
namespace {

// Debian installs it in /usr/sbin, which a user's PATH may lack.
std::optional<fs::path> server_program() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    fs::path candidate = fs::path(dir) / "nats-server";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

SocketAddress loopback(std::uint16_t port) { return *parse_socket_address("127.0.0.1:" + std::to_string(port)); }

}  // namespace

std::uint16_t free_loopback_port() {
  // Port 0 lets the system choose. The listener closes on return, so the port is free at that
  // moment but not reserved.
  auto listener = platform::TcpListener::bind(loopback(0), 1);
  if (!listener) throw std::runtime_error("cannot find a free port: " + listener.error());
  return listener->local_address().port;
}

std::optional<std::string> nats_unavailable() {
  if (!nats::available()) return std::string(nats::built_without_nats());
  if (!server_program()) return "nats-server is not installed (scripts/setup installs it)";
  return std::nullopt;
}

NatsServer::NatsServer() : store_(make_temp_dir("mox-nats")), port_(free_loopback_port()) { start(); }

NatsServer::~NatsServer() {
  stop();
  std::error_code ec;
  fs::remove_all(store_, ec);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::start() {
  child_ = start_program(*server_program(),
                         {"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", path_to_text(store_)}, false);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A started process may not be listening yet, so start() returns only once a connection
  // succeeds, or throws after about 20 seconds.
  while (!platform::TcpStream::connect(loopback(port_), 200ms)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nats-server did not start");
    std::this_thread::sleep_for(50ms);
  }
}

void NatsServer::stop() {
  if (!child_) return;
  platform::terminate_process(child_->pid());
  // Waiting for the process to end matters to both callers: restart() reuses its port and store,
  // and the destructor deletes the store.
  static_cast<void>(child_->drain_and_wait());
  child_.reset();
}

void NatsServer::restart() {
  stop();
  start();
}

}  // namespace mox::testing
