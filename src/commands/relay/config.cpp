/*
 * Builds the relay's settings from MOX_NATS_* variables and defines the names it uses on NATS.
 * relay_config checks the URL first, then credentials, stream and machine name, and returns the
 * first error it meets. message_subject is the one place that lays out a subject; the filter and
 * the stream layout reuse it with wildcards, and machines_of takes such a subject apart again, so
 * these must change together.
 */
#include "commands/relay/config.hpp"

#include <fstream>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "stores/home.hpp"
#include "stores/machine.hpp"

namespace mox {
namespace {

// An unset or unreadable variable and an empty one look the same to the callers.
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

// More than any credentials file holds.
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

}  // namespace

// Sets either `creds_file` or `user`, and leaves the settings as they were on failure. A read
// error or text over the limit is reported like a file that does not open.
std::expected<void, std::string> read_credentials(const std::filesystem::path& file, nats::Settings& settings) {
  const auto named = "the credentials file " + path_to_text(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + named);
  const auto text = read_at_most(in, kMaxCredentialsBytes);
  if (in.bad() || text.size() > kMaxCredentialsBytes) return std::unexpected("cannot read " + named);
  if (text.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    // Only the path is stored, not the text just read.
    settings.creds_file = file;
    return {};
  }
  // Just the first line counts; without a newline, find gives npos and substr takes the whole
  // text.
  auto line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The first colon splits, so a password may hold colons itself: `ann:x:y` gives user `ann` and
  // password `x:y`. An empty user or password is refused below.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
    return std::unexpected(named + " holds neither NATS credentials nor a USER:PASSWORD line");
  }
  settings.user = nats::UserPassword{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
  return {};
}

bool relay_configured() { return !env_text("MOX_NATS_URL").empty(); }

std::expected<RelayConfig, std::string> relay_config() {
  RelayConfig config;
  config.nats.url = env_text("MOX_NATS_URL");
  if (config.nats.url.empty()) return std::unexpected(std::string("no relay is configured (MOX_NATS_URL is not set)"));
  // Credentials are optional: without the variable the settings carry none.
  if (auto creds = env_text("MOX_NATS_CREDS"); !creds.empty()) {
    if (auto read = read_credentials(path_from_text(creds), config.nats); !read) {
      return std::unexpected("MOX_NATS_CREDS: " + read.error());
    }
  }
  auto stream = stream_name();
  if (!stream) return std::unexpected(stream.error());
  auto machine = this_machine();
  if (!machine) return std::unexpected(machine.error());
  config.stream = std::move(*stream);
  config.machine = std::move(*machine);
  // Machine `laptop` gets the prefix `_INBOX_laptop`, which keeps its reply subjects apart from
  // those of other machine names.
  config.nats.inbox_prefix = "_INBOX_" + config.machine;
  return config;
}

std::string message_subject(std::string_view stream, std::string_view to, std::string_view from) {
  // The receiver comes before the sender: `mox.S.msg.bob.ann` goes from ann to bob. Both names
  // must be free of dots, or the token count changes.
  return "mox." + std::string(stream) + ".msg." + std::string(to) + "." + std::string(from);
}

std::string messages_for(std::string_view stream, std::string_view machine) {
  // `*` stands for exactly one token, so this matches whatever machine publishes to `machine`.
  return message_subject(stream, machine, "*");
}

std::optional<SubjectMachines> machines_of(std::string_view subject) {
  // Five tokens, none of which holds a dot: "mox", the stream, "msg", the
  // receiving machine and the publishing one.
  std::vector<std::string_view> tokens;
  // Empty tokens are kept, so `mox.S.msg..ann` still counts five and fails on the machine name
  // instead.
  for (std::size_t start = 0;;) {
    const auto dot = subject.find('.', start);
    tokens.push_back(subject.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (tokens.size() != 5 || tokens[0] != "mox" || tokens[2] != "msg") return std::nullopt;
  // This also turns away wildcard subjects, as `*` is no valid machine name.
  if (!is_valid_machine_name(tokens[3]) || !is_valid_machine_name(tokens[4])) return std::nullopt;
  return SubjectMachines{tokens[3], tokens[4]};
}

nats::StreamLayout message_stream(std::string_view stream) {
  // Both machine tokens are wildcards, so one stream takes in the messages between all machines.
  return nats::StreamLayout{std::string(stream), message_subject(stream, "*", "*")};
}

// The name depends on the machine alone, so a restarted relay arrives at the same one.
std::string relay_consumer(std::string_view machine) { return "relay-" + std::string(machine); }

std::string roster_bucket(std::string_view stream) { return std::string(stream) + "-roster"; }

}  // namespace mox
