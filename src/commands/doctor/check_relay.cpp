#include <algorithm>

#include "commands/doctor/doctor.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/roster.hpp"

namespace mox {
namespace {

CheckResult relay_check(std::string detail, CheckStatus status) { return {"relay", std::move(detail), status}; }

bool on_roster(nats::Connection& connection, const RelayConfig& config) {
  auto rosters = read_rosters(connection, config.stream);
  return rosters && std::ranges::any_of(*rosters, [&](const auto& r) { return r.machine == config.machine; });
}

}  // namespace

CheckResult check_relay() {
  auto config = relay_config();
  if (!config) return relay_check(config.error(), CheckStatus::Fail);
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return relay_check(connection.error(), CheckStatus::Fail);

  auto stream = connection->stream_messages(config->stream);
  if (!stream) return relay_check(stream.error(), CheckStatus::Fail);
  if (!stream->has_value()) {
    return relay_check("NATS reachable; no stream " + config->stream + " yet (the first relay or remote send makes it)",
                  CheckStatus::Warn);
  }
  auto consumer = connection->consumer_state(config->stream, relay_consumer(config->machine));
  if (!consumer) return relay_check(consumer.error(), CheckStatus::Fail);
  if (!consumer->has_value()) {
    return relay_check("no relay has run yet for machine " + config->machine + " (start mox relay)", CheckStatus::Warn);
  }
  const auto& state = **consumer;
  const auto lag = std::to_string(state.waiting) + " waiting, " + std::to_string(state.unacknowledged) +
                   " being delivered";
  if (!on_roster(*connection, *config)) {
    return relay_check("the relay of " + config->machine + " is not running (not on the roster); " + lag,
                  CheckStatus::Warn);
  }
  return relay_check("relay of " + config->machine + " running on stream " + config->stream + "; " + lag,
                CheckStatus::Pass);
}

}  // namespace mox
