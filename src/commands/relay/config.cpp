#include "commands/relay/config.hpp"

#include "platform/env.hpp"
#include "base/utf8.hpp"
#include "stores/machine.hpp"

namespace mox {
namespace {

std::string env_text(std::string_view name) {
  auto value = platform::get_env(name);
  return value ? *value : std::string();
}

std::expected<std::string, std::string> stream_name() {
  auto named = env_text("MOX_NATS_STREAM");
  if (named.empty()) return std::string(kDefaultStream);
  // A stream name is one subject token too: the machine name's rule fits it.
  if (!is_valid_machine_name(named)) {
    return std::unexpected("MOX_NATS_STREAM \"" + named + "\" is not a stream name (1 to 64 letters, digits, '-' or '_')");
  }
  return named;
}

}  // namespace

bool relay_configured() { return !env_text("MOX_NATS_URL").empty(); }

std::expected<RelayConfig, std::string> relay_config() {
  RelayConfig config;
  config.nats.url = env_text("MOX_NATS_URL");
  if (config.nats.url.empty()) return std::unexpected(std::string("no relay is configured (MOX_NATS_URL is not set)"));
  if (auto creds = env_text("MOX_NATS_CREDS"); !creds.empty()) config.nats.creds_file = path_from_text(creds);
  auto stream = stream_name();
  if (!stream) return std::unexpected(stream.error());
  auto machine = this_machine();
  if (!machine) return std::unexpected(machine.error());
  config.stream = std::move(*stream);
  config.machine = std::move(*machine);
  return config;
}

std::string message_subject(std::string_view stream, std::string_view machine) {
  return "mox." + std::string(stream) + ".msg." + std::string(machine);
}

nats::StreamLayout message_stream(std::string_view stream) {
  return nats::StreamLayout{std::string(stream), message_subject(stream, "*")};
}

std::string relay_consumer(std::string_view machine) { return "relay-" + std::string(machine); }

std::string roster_bucket(std::string_view stream) { return std::string(stream) + "-roster"; }

}  // namespace mox
