// The NATS client of a build made without the NATS C client library: it
// connects to nothing, so no other operation is ever reached.
#include "nats/client.hpp"

#include "without_nats.h"

namespace mox::nats {

namespace {

// Stands in for the NATS client where no NATS support is compiled in, so that callers build and
// link unchanged. Connection::connect fails with one fixed text, and since handles are obtained
// through a connection, the remaining methods exist to satisfy the linker. Those that return an
// expected give that same error; the Delivery accessors give empty values, and nak and term do
// nothing. The text is joined at compile time, so MOX_WITHOUT_NATS_REASON must be a string
// literal.
constexpr std::string_view kBuiltWithoutNats = "this mox was built without NATS (" MOX_WITHOUT_NATS_REASON ")";

}  // namespace

bool available() { return false; }

// The view points at a constant with static lifetime, so a caller may keep it.
std::string_view built_without_nats() { return kBuiltWithoutNats; }

// Empty, yet it has to be defined before the destructor below: destroying a unique_ptr needs the
// complete type. The same holds for the other three Impl types.
struct Delivery::Impl {};
Delivery::Delivery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Delivery::Delivery(Delivery&&) noexcept = default;
Delivery& Delivery::operator=(Delivery&&) noexcept = default;
Delivery::~Delivery() = default;
std::string_view Delivery::payload() const { return {}; }
std::string_view Delivery::subject() const { return {}; }
std::uint64_t Delivery::stream_sequence() const { return 0; }
std::expected<void, std::string> Delivery::ack() { return std::unexpected(std::string(kBuiltWithoutNats)); }
void Delivery::nak(std::chrono::milliseconds) {}
void Delivery::term() {}

struct PullConsumer::Impl {};
PullConsumer::PullConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullConsumer::PullConsumer(PullConsumer&&) noexcept = default;
PullConsumer& PullConsumer::operator=(PullConsumer&&) noexcept = default;
PullConsumer::~PullConsumer() = default;
std::expected<std::vector<Delivery>, std::string> PullConsumer::fetch(int, std::chrono::milliseconds) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}

struct KeyValue::Impl {};
KeyValue::KeyValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyValue::KeyValue(KeyValue&&) noexcept = default;
KeyValue& KeyValue::operator=(KeyValue&&) noexcept = default;
KeyValue::~KeyValue() = default;
std::expected<void, std::string> KeyValue::put(std::string_view, std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<void, std::string> KeyValue::remove(std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> KeyValue::entries() {
  return std::unexpected(std::string(kBuiltWithoutNats));
}

struct Connection::Impl {};
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The settings are not even looked at, so a wrong URL and a right one give the same error.
std::expected<Connection, std::string> Connection::connect(const Settings&) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<void, std::string> Connection::ensure_stream(const StreamLayout&) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
// An error rather than an empty optional, because an empty optional would claim that a server was
// asked and has no such stream.
std::expected<std::optional<std::uint64_t>, std::string> Connection::stream_messages(std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<void, std::string> Connection::publish(std::string_view, std::string_view, std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<PullConsumer, std::string> Connection::pull_consumer(std::string_view, std::string_view,
                                                                   std::string_view, std::chrono::seconds) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> Connection::subject_messages(
    std::string_view, std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
// Fails for the same reason as stream_messages: an empty state would read as a consumer that does
// not exist.
std::expected<std::optional<ConsumerState>, std::string> Connection::consumer_state(std::string_view,
                                                                                   std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
std::expected<KeyValue, std::string> Connection::key_value(std::string_view, std::chrono::seconds) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}
// Likewise an error, so that a caller cannot take the lack of NATS for a bucket that nobody has
// made yet.
std::expected<std::optional<KeyValue>, std::string> Connection::existing_key_value(std::string_view) {
  return std::unexpected(std::string(kBuiltWithoutNats));
}

}  // namespace mox::nats
