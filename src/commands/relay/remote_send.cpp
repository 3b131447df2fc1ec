#include "commands/relay/remote_send.hpp"

#include "base/utf8.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/remote_message.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

constexpr int kPublishAttempts = 3;

bool is_local_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  return perch && (perch_dir_is_online(perch->dir) || path_exists(perch->dir));
}

}  // namespace

std::optional<RemoteAddress> remote_target(const Home& home, std::string_view target) {
  if (!relay_configured() || is_local_perch(home, target)) return std::nullopt;
  return parse_remote_address(target);
}

std::expected<SendOutcome, std::string> send_remote(const Home& home, const RemoteAddress& target,
                                                    std::string_view from, std::string_view body) {
  const auto shown = to_text(target);
  if (!is_creatable_perch_id(target.id) || !is_valid_machine_name(target.machine)) {
    return std::unexpected("message to " + shown + " was not sent: " + std::string(kCreatablePerchIdRule));
  }
  auto message = trim_unicode_whitespace(body);
  if (message.empty()) return SendOutcome{shown, SendStatus::EmptyMessage, false};

  auto config = relay_config(home);
  if (!config) return std::unexpected(config.error());
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return std::unexpected("message to " + shown + " was not sent: " + connection.error());
  if (auto stream = connection->ensure_stream(message_stream(config->stream)); !stream) {
    return std::unexpected("message to " + shown + " was not sent: " + stream.error());
  }

  RemoteMessage remote{new_message_id(), target.id, std::string(from), config->machine, std::string(message), false};
  const auto payload = encode(remote);
  const auto subject = message_subject(config->stream, target.machine);
  std::string last_error;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    auto published = connection->publish(subject, payload, remote.message_id);
    if (published) return SendOutcome{shown, SendStatus::Queued, true};
    last_error = published.error();
  }
  return std::unexpected("message to " + shown + " was not sent: " + last_error);
}

}  // namespace mox
