// A thin handle on a NATS connection and its JetStream context: the few
// operations the relay and remote sends need, each returning its error as a
// value. Three bodies, one chosen at configure time: on the NATS C client in
// a dynamically linked build (client_cnats.cpp); in a statically linked one,
// forwarded to the helper program mox-nats, which is linked with that client
// and started once for each Connection (client_helper.cpp); and in a build
// without the client, one whose every operation fails with
// built_without_nats() (client_absent.cpp).
//
// The helper is looked for beside the running executable (a build tree,
// where the two are built side by side), then in ../libexec/mox/ from the
// executable's directory (an installed tree: bin/mox, libexec/mox/mox-nats).
// When neither holds it, the build counts as one without NATS.
//
// Error texts never carry the server URL or the credentials: they come from
// the client library's status codes and the server's JetStream errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox::nats {

// Whether this build can talk to NATS at all.
bool available();

// In a build that cannot, the sentence that says so and why: "this mox was
// built without NATS (<reason>)", where a helper that is missing is named
// with the places it was looked for; empty in a build that can.
std::string_view built_without_nats();

// A user of the server's own configuration, with its password.
struct UserPassword {
  std::string user;
  std::string password;
};

struct Settings {
  std::string url;                                    // one URL, or several separated by commas
  std::optional<std::filesystem::path> creds_file{};  // a NATS .creds file (JWT and seed)
  std::optional<UserPassword> user{};                 // or a user and password
  // The prefix of the subjects on which the server answers this client;
  // empty for the library's "_INBOX". A server whose users may subscribe
  // only to their own prefix keeps one user from reading another's answers,
  // the messages its relay fetches among them.
  std::string inbox_prefix{};
  std::chrono::milliseconds timeout{2000};          // connect and request time limit
  bool keep_reconnecting = false;                   // a long-running client rides out server restarts
};

// A message fetched from a pull consumer. Until it is acknowledged, JetStream
// delivers it again after the consumer's ack wait.
class Delivery {
 public:
  Delivery(Delivery&&) noexcept;
  Delivery& operator=(Delivery&&) noexcept;
  ~Delivery();

  std::string_view payload() const;
  // The subject it was published on.
  std::string_view subject() const;
  // The stream's sequence number of the message, stable across redeliveries.
  std::uint64_t stream_sequence() const;
  // Acknowledges and waits for the server to confirm it.
  std::expected<void, std::string> ack();
  // Asks for redelivery after `delay`.
  void nak(std::chrono::milliseconds delay);
  // Never to be delivered again.
  void term();

 private:
  struct Impl;
  explicit Delivery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Connection;
  friend class PullConsumer;
};

class PullConsumer {
 public:
  PullConsumer(PullConsumer&&) noexcept;
  PullConsumer& operator=(PullConsumer&&) noexcept;
  ~PullConsumer();

  // Up to `batch` messages, waiting at most `wait` for the first; an empty
  // list when none came in time.
  std::expected<std::vector<Delivery>, std::string> fetch(int batch, std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit PullConsumer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Connection;
};

// A JetStream key-value bucket whose entries expire after its TTL.
class KeyValue {
 public:
  KeyValue(KeyValue&&) noexcept;
  KeyValue& operator=(KeyValue&&) noexcept;
  ~KeyValue();

  std::expected<void, std::string> put(std::string_view key, std::string_view value);
  std::expected<void, std::string> remove(std::string_view key);
  // Every live key with its latest value.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> entries();

 private:
  struct Impl;
  explicit KeyValue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Connection;
};

struct StreamLayout {
  std::string name;
  std::string subjects;                      // one subject pattern, e.g. "mox.s.msg.*"
  std::chrono::seconds duplicate_window{120};  // how long a message id is remembered
};

struct ConsumerState {
  std::uint64_t waiting;      // messages not yet delivered to it
  std::uint64_t unacknowledged;  // delivered, not yet acknowledged
};

class Connection {
 public:
  static std::expected<Connection, std::string> connect(const Settings& settings);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Creates the stream when missing; an existing stream is used as it is.
  std::expected<void, std::string> ensure_stream(const StreamLayout& layout);
  // nullopt when the stream does not exist.
  std::expected<std::optional<std::uint64_t>, std::string> stream_messages(std::string_view stream);

  // Publishes and waits for JetStream to confirm it stored the message. A
  // second publish with the same `message_id` within the stream's duplicate
  // window is confirmed without being stored again.
  std::expected<void, std::string> publish(std::string_view subject, std::string_view payload,
                                           std::string_view message_id);

  // Binds the durable pull consumer `durable` of `stream` (filtered on
  // `subject`), creating it when missing. Unacknowledged messages come back
  // after `ack_wait`.
  std::expected<PullConsumer, std::string> pull_consumer(std::string_view stream, std::string_view subject,
                                                         std::string_view durable,
                                                         std::chrono::seconds ack_wait);
  // The subjects of `stream` that match `filter` and hold messages, each with
  // its count.
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> subject_messages(
      std::string_view stream, std::string_view filter);

  // nullopt when the consumer does not exist.
  std::expected<std::optional<ConsumerState>, std::string> consumer_state(std::string_view stream,
                                                                         std::string_view durable);

  // Binds bucket `bucket`, creating it with `ttl` when missing.
  std::expected<KeyValue, std::string> key_value(std::string_view bucket, std::chrono::seconds ttl);
  // Binds an existing bucket; nullopt when there is none.
  std::expected<std::optional<KeyValue>, std::string> existing_key_value(std::string_view bucket);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mox::nats
