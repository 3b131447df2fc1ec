// Where the relay between machines meets its NATS servers, read from the
// environment: MOX_NATS_URL (the servers; no relay when unset),
// MOX_NATS_CREDS (a credentials file), MOX_NATS_STREAM (the stream's name)
// and MOX_MACHINE (this machine's name).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nats/client.hpp"

namespace mox {

struct RelayConfig {
  nats::Settings nats;
  std::string stream;   // the JetStream stream of this home's messages
  std::string machine;  // this machine's name
};

// Whether MOX_NATS_URL names servers. Without it every command keeps to this
// machine.
bool relay_configured();

// The stream every machine uses unless MOX_NATS_STREAM names another: one
// name by default, so that machines that set only MOX_NATS_URL reach each
// other whatever their homes' paths.
inline constexpr std::string_view kDefaultStream = "mox";

// The configuration, from the environment alone; an error for an invalid
// MOX_NATS_STREAM or MOX_MACHINE, or when no relay is configured. Two homes
// that share a server and a machine name share that machine's messages too,
// so a second home on one machine sets MOX_MACHINE or MOX_NATS_STREAM.
std::expected<RelayConfig, std::string> relay_config();

// "mox.<stream>.msg.<machine>": the messages for the perches of `machine`.
std::string message_subject(std::string_view stream, std::string_view machine);

// The stream's subjects, those of every machine.
nats::StreamLayout message_stream(std::string_view stream);

// The durable consumer through which `machine`'s relay takes its messages.
std::string relay_consumer(std::string_view machine);

// The key-value bucket of the machines' rosters.
std::string roster_bucket(std::string_view stream);

}  // namespace mox
