// A real nats-server with JetStream for the tests of the relay: started on a
// free loopback port with a store in a temporary directory, ended (and its
// store removed) when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/child.hpp"

namespace mox::testing {

// Why the relay's tests cannot run here (no NATS client built in, no
// nats-server installed), or nothing when they can.
std::optional<std::string> nats_unavailable();

// A loopback port that was free a moment ago.
std::uint16_t free_loopback_port();

class NatsServer {
 public:
  // Starts the server and waits until it accepts connections; throws
  // (failing the test) when it cannot.
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // "nats://127.0.0.1:<port>".
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Ends the server (SIGKILL: a crash) and starts it again on the same port
  // and store.
  void restart();

 private:
  void start();
  void stop();

  std::filesystem::path store_;
  std::uint16_t port_;
  std::optional<platform::Child> child_;
};

}  // namespace mox::testing
