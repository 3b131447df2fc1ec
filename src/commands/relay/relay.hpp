// `mox relay`: this machine's end of the relay between machines. It takes
// the messages addressed to this machine from JetStream, through a durable
// consumer of its own, hands each to its perch and only then acknowledges
// it; and it keeps this machine's roster in the roster bucket.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "commands/relay/config.hpp"
#include "stores/home.hpp"

namespace mox {

struct RelayOptions {
  // Take what is waiting, publish the roster once, and return.
  bool once = false;
  // How long a roster entry outlives its last refresh; the relay refreshes it
  // three times within that. Used when the bucket is first made.
  std::chrono::seconds roster_ttl{60};
};

// Called with one line for each thing worth telling the operator: a message
// refused or not delivered, a lost connection. Never the URL or credentials.
using RelayReport = std::function<void(std::string_view line)>;

// Hands the messages to the perches of `home`. Runs until `should_stop` says
// so (asked at least every second), or with `once` until no message waits. A
// message for a perch this machine does not have is answered to its sender,
// by a notice from "mox@<machine>" that carries the text; a message that
// cannot be read, or a notice that cannot be answered, is reported and not
// delivered again. The error is a relay that could not start: no servers, no
// stream, no consumer.
std::expected<void, std::string> run_relay(const Home& home, const RelayConfig& config, const RelayOptions& options,
                                           const std::function<bool()>& should_stop, const RelayReport& report);

}  // namespace mox
