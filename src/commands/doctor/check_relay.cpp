/*
 * Reports the state of this machine's relay as one check result. It goes from configuration to
 * connection, stream, consumer and roster, and returns at the first stage that gives no answer,
 * since each later one needs those before it. Errors up to the consumer are failures; a relay that
 * is merely absent or not running is a warning. Mail waiting for machines off the roster is added
 * to the text and turns a pass into a warning.
 */
#include <algorithm>
#include <map>

#include "commands/doctor/doctor.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/roster.hpp"

namespace mox {
namespace {

CheckResult relay_check(std::string detail, CheckStatus status) { return {"relay", std::move(detail), status}; }

bool on_roster(const std::vector<MachineRoster>& rosters, std::string_view machine) {
  return std::ranges::any_of(rosters, [&](const auto& r) { return r.machine == machine; });
}

// "; 3 messages wait for machines that no relay serves: build (2), ci (1)",
// or nothing: mail that no relay will take until that machine's starts.
std::string unserved_mail(nats::Connection& connection, const RelayConfig& config,
                          const std::vector<MachineRoster>& rosters) {
  auto counts = connection.subject_messages(config.stream, message_subject(config.stream, "*", "*"));
  // A failed count adds nothing to the report and leaves the status to the other findings.
  if (!counts) return {};
  // Ordered by name, so the list reads the same from run to run.
  std::map<std::string, std::uint64_t> waiting;  // by the machine they are for
  for (const auto& [subject, messages] : *counts) {
    auto machines = machines_of(subject);
    // Several subjects can lead to one machine, so their counts add up: 2 and 1 for build give 3.
    // Subjects that do not parse are skipped.
    if (machines && !on_roster(rosters, machines->to)) waiting[std::string(machines->to)] += messages;
  }
  std::uint64_t total = 0;
  std::string machines;
  for (const auto& [machine, messages] : waiting) {
    // Keeps entries such as "build (0)" out of the list.
    if (messages == 0) continue;
    total += messages;
    machines += (machines.empty() ? "" : ", ") + machine + " (" + std::to_string(messages) + ")";
  }
  if (total == 0) return {};
  return "; " + std::to_string(total) + (total == 1 ? " message waits" : " messages wait") +
         " for machines that no relay serves: " + machines;
}

}  // namespace

CheckResult check_relay() {
  auto config = relay_config();
  if (!config) return relay_check(config.error(), CheckStatus::Fail);
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return relay_check(connection.error(), CheckStatus::Fail);

  auto stream = connection->stream_messages(config->stream);
  if (!stream) return relay_check(stream.error(), CheckStatus::Fail);
  // Two layers: the outer one holds an error of the request, the inner one is empty when the
  // stream does not exist. The consumer below is read the same way.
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
  auto rosters = read_rosters(*connection, config->stream);
  if (!rosters) return relay_check("cannot read the roster: " + rosters.error(), CheckStatus::Warn);
  const auto unserved = unserved_mail(*connection, *config, *rosters);
  // When this machine is itself off the roster, mail for it can show in both lag and unserved.
  if (!on_roster(*rosters, config->machine)) {
    return relay_check("the relay of " + config->machine + " is not running (not on the roster); " + lag + unserved,
                       CheckStatus::Warn);
  }
  return relay_check("relay of " + config->machine + " running on stream " + config->stream + "; " + lag + unserved,
                     unserved.empty() ? CheckStatus::Pass : CheckStatus::Warn);
}

}  // namespace mox
