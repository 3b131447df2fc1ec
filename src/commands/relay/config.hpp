// Where the relay between machines meets its NATS servers, read from the
// environment: MOX_NATS_URL (the servers; no relay when unset),
// MOX_NATS_CREDS (this machine's credentials), MOX_NATS_STREAM (the stream's
// name) and MOX_MACHINE (this machine's name).
//
// The subjects are laid out so that a server can give each machine a user
// whose permissions follow its name: a message travels on
// "mox.<stream>.msg.<to>.<from>", so machine M publishes only on
// "mox.<stream>.msg.*.M" and reads only "mox.<stream>.msg.M.*" through its
// consumer "relay-M"; the server answers M's requests under "_INBOX_M", and
// M's roster entry is the key M.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nats/client.hpp"

namespace mox {

struct RelayConfig {
  nats::Settings nats;
  std::string stream;   // the JetStream stream of this home's messages
  std::string machine;  // this machine's name
};

// The file that MOX_NATS_CREDS names: a NATS credentials file (a user JWT
// and its seed, made by nsc), or a file whose first line is "USER:PASSWORD"
// for a user of the server's own configuration. Errors name the file, never
// what it holds.
std::expected<void, std::string> read_credentials(const std::filesystem::path& file, nats::Settings& settings);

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

// "mox.<stream>.msg.<to>.<from>": a message that machine `from` publishes
// for the perches of machine `to`.
std::string message_subject(std::string_view stream, std::string_view to, std::string_view from);

// "mox.<stream>.msg.<machine>.*": every message for the perches of `machine`.
std::string messages_for(std::string_view stream, std::string_view machine);

// The two machines that a message_subject() names.
struct SubjectMachines {
  std::string_view to;
  std::string_view from;
};
// Those of `subject`; nullopt when it is no message_subject() with valid
// machine names.
std::optional<SubjectMachines> machines_of(std::string_view subject);

// The stream's subjects, those of every machine.
nats::StreamLayout message_stream(std::string_view stream);

// The durable consumer through which `machine`'s relay takes its messages.
std::string relay_consumer(std::string_view machine);

// The key-value bucket of the machines' rosters.
std::string roster_bucket(std::string_view stream);

}  // namespace mox
