// Where the relay between machines meets its NATS servers, read from the
// environment: MOX_NATS_URL (the servers; no relay when unset),
// MOX_NATS_CREDS (a credentials file), MOX_NATS_STREAM (the stream's name)
// and MOX_MACHINE (this machine's name).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nats/client.hpp"
#include "stores/home.hpp"

namespace mox {

struct RelayConfig {
  nats::Settings nats;
  std::string stream;   // the JetStream stream of this home's messages
  std::string machine;  // this machine's name
};

// Whether MOX_NATS_URL names servers. Without it every command keeps to this
// machine.
bool relay_configured();

// The configuration; an error for an invalid MOX_NATS_STREAM or MOX_MACHINE,
// or when no relay is configured. The stream is named by MOX_NATS_STREAM, else
// after a hash of the home's path, so two homes on one server stay apart; the
// homes of one user on several machines share messages only under one name,
// so set MOX_NATS_STREAM alike on each of them.
std::expected<RelayConfig, std::string> relay_config(const Home& home);

// "mox.<stream>.msg.<machine>": the messages for the perches of `machine`.
std::string message_subject(std::string_view stream, std::string_view machine);

// The stream's subjects, those of every machine.
nats::StreamLayout message_stream(std::string_view stream);

// The durable consumer through which `machine`'s relay takes its messages.
std::string relay_consumer(std::string_view machine);

// The key-value bucket of the machines' rosters.
std::string roster_bucket(std::string_view stream);

}  // namespace mox
