// The NATS client of a statically linked mox. Debian ships the NATS C client
// only as a shared library, and loading shared libraries is what a short
// command must not pay for; so the client lives in a helper program of its
// own, mox-nats, linked dynamically with it, and each Connection starts one
// and forwards every operation to it over its standard input and output
// (nats/helper_protocol.hpp), as git runs its remote helpers. Commands that
// never reach NATS never start it.
//
// A helper that ends, answers late or answers what is not understood makes
// that operation, and every later one of its Connection, fail with an error;
// it is then ended.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nats/client.hpp"
#include "nats/helper_protocol.hpp"
#include "platform/child.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace mox::nats {
namespace {

using helper::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// How long the helper may take beyond the time limits of its own requests to
// the server before it is taken for hung. An operation makes at most a few
// requests (a stream or bucket looked up, made, looked up again).
constexpr int kRequestsPerOperation = 4;
constexpr auto kGrace = 5s;
// How long a helper whose input was closed may take to close its connection.
constexpr auto kEnding = 2s;

struct Location {
  std::optional<fs::path> found;
  std::vector<fs::path> looked_in;
};

Location locate() {
  const auto self = platform::current_executable();
  auto name = fs::path(helper::kProgram);
  name += self.extension();  // ".exe" on Windows
  const auto dir = self.parent_path();
  Location location;
  for (const auto& candidate : {dir / name, (dir / ".." / "libexec" / "mox" / name).lexically_normal()}) {
    location.looked_in.push_back(candidate);
    std::error_code ec;
    if (!location.found && fs::is_regular_file(candidate, ec)) location.found = candidate;
  }
  return location;
}

const Location& location() {
  static const Location found = locate();
  return found;
}

std::string without_helper() {
  std::string text = "this mox was built without NATS (its NATS side, " + std::string(helper::kProgram) + ", is";
  const auto& looked_in = location().looked_in;
  for (std::size_t i = 0; i < looked_in.size(); ++i) {
    text += (i == 0 ? " neither at " : " nor at ") + platform::path_to_text(looked_in[i]);
  }
  return text + ")";
}

// One helper process and the pipe to it. Every handle of a Connection shares
// it; the Connection ends it when it goes, and later calls fail.
class Helper {
 public:
  static std::expected<std::shared_ptr<Helper>, std::string> start(const fs::path& program) {
    auto child = platform::Child::start(platform::path_to_text(program), {}, true);
    if (!child) return std::unexpected("cannot start " + std::string(helper::kProgram) + ": " + child.error());
    return std::make_shared<Helper>(std::move(*child));
  }

  explicit Helper(platform::Child child) : child_(std::move(child)) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { end(); }

  // Sends `request`, then reads its answer within `limit`: the answer's
  // fields, or the error it carries or that the helper's failure makes. A
  // fetch's answer is followed by its deliveries, one line each, which go
  // into `deliveries`.
  std::expected<Json, std::string> call(const Json& request, Clock::duration limit,
                                        std::vector<Json>* deliveries = nullptr) {
    std::lock_guard lock(mutex_);
    if (gone_) return std::unexpected(*gone_);
    const auto deadline = Clock::now() + limit;
    child_.write_input(helper::to_line(request), platform::Child::InputEnd::KeepOpen);
    auto answer = read_message(deadline);
    if (!answer) return answer;
    if (answer->is_object() && answer->size() == 1) {
      if (auto error = helper::text_field(*answer, "error")) return std::unexpected(std::move(*error));
    }
    if (helper::flag_field(*answer, "ok") != true) return std::unexpected(fail("an answer without \"ok\""));
    if (deliveries != nullptr) {
      auto count = helper::number_field(*answer, "deliveries");
      auto asked = helper::number_field(request, "batch");
      if (!count || !asked || *count > *asked) return std::unexpected(fail("a fetch answer that does not fit"));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto delivery = read_message(deadline);
        if (!delivery) return delivery;
        deliveries->push_back(std::move(*delivery));
      }
    }
    return answer;
  }

  // Ends the helper for an answer that does not make sense: `why`.
  std::string refuse(const std::string& why) {
    std::lock_guard lock(mutex_);
    return gone_ ? *gone_ : fail(why);
  }

  // Closes the helper's input, which ends it, gives it a moment to close its
  // connection, and reaps it.
  void end() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (!gone_) {
      gone_ = "the connection to NATS is closed";
      child_.write_input({}, platform::Child::InputEnd::Close);
      const auto deadline = Clock::now() + kEnding;
      std::string rest;
      while (Clock::now() < deadline) {
        auto more = child_.read_output(rest, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!more || !*more) break;
        rest.clear();
      }
    }
    child_.release();
  }

 private:
  // The next line as JSON, read by `deadline`.
  std::expected<Json, std::string> read_message(Clock::time_point deadline) {
    for (;;) {
      const auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        auto message = Json::parse(std::string_view(buffer_).substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (message.is_discarded() || !message.is_object()) return std::unexpected(fail("a line that is no JSON object"));
        return message;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > helper::kMaxLine) return std::unexpected(fail("a line longer than mox reads"));
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(fail("no answer in time"));
      auto more = child_.read_output(buffer_, std::chrono::duration_cast<milliseconds>(deadline - now) + 1ms);
      if (!more) return std::unexpected(fail("its output could not be read (" + more.error() + ")"));
      if (!*more) return std::unexpected(fail("it ended"));
    }
  }

  // Ends the helper for `why`; the error of this call and of every later one.
  std::string fail(const std::string& why) {
    gone_ = "the NATS helper " + std::string(helper::kProgram) + " failed: " + why;
    child_.terminate_tree();
    return *gone_;
  }

  std::mutex mutex_;
  platform::Child child_;
  std::string buffer_;   // read from the helper, not yet taken as lines
  std::size_t scanned_ = 0;  // how much of buffer_ holds no line break
  std::optional<std::string> gone_;  // why no call can be made any more
  bool ended_ = false;
};

// What each handle keeps: the helper and how long a call may take.
struct Link {
  std::shared_ptr<Helper> helper;
  Clock::duration limit;

  std::expected<Json, std::string> call(Json request, Clock::duration extra = {},
                                        std::vector<Json>* deliveries = nullptr) const {
    return helper->call(request, limit + extra, deliveries);
  }

  std::string refuse(std::string_view op) const { return helper->refuse("an invalid answer to " + std::string(op)); }
};

std::expected<void, std::string> no_result(const std::expected<Json, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace

bool available() { return location().found.has_value(); }

std::string_view built_without_nats() {
  static const std::string text = available() ? std::string() : without_helper();
  return text;
}

// ---- Delivery

struct Delivery::Impl {
  Link link;
  std::uint64_t handle = 0;
  std::string payload;
  std::string subject;
  std::uint64_t sequence = 0;
  bool settled = false;  // the helper has let go of it

  ~Impl() {
    if (!settled) static_cast<void>(settle("release"));
  }

  std::expected<Json, std::string> settle(std::string_view op, Json request = Json::object()) {
    settled = true;
    request["op"] = op;
    request["delivery"] = handle;
    return link.call(std::move(request));
  }
};

Delivery::Delivery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Delivery::Delivery(Delivery&&) noexcept = default;
Delivery& Delivery::operator=(Delivery&&) noexcept = default;
Delivery::~Delivery() = default;

std::string_view Delivery::payload() const { return impl_->payload; }
std::string_view Delivery::subject() const { return impl_->subject; }
std::uint64_t Delivery::stream_sequence() const { return impl_->sequence; }
std::expected<void, std::string> Delivery::ack() { return no_result(impl_->settle("ack")); }
void Delivery::nak(milliseconds delay) {
  static_cast<void>(impl_->settle("nak", {{"delay_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0))}}));
}
void Delivery::term() { static_cast<void>(impl_->settle("term")); }

// ---- PullConsumer

struct PullConsumer::Impl {
  Link link;
  std::uint64_t handle = 0;

  ~Impl() { static_cast<void>(link.call({{"op", "close_consumer"}, {"consumer", handle}})); }
};

PullConsumer::PullConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullConsumer::PullConsumer(PullConsumer&&) noexcept = default;
PullConsumer& PullConsumer::operator=(PullConsumer&&) noexcept = default;
PullConsumer::~PullConsumer() = default;

std::expected<std::vector<Delivery>, std::string> PullConsumer::fetch(int batch, milliseconds wait) {
  if (batch < 1) return std::vector<Delivery>{};
  const auto waited = std::max<milliseconds>(wait, 0ms);
  std::vector<Json> lines;
  auto answer = impl_->link.call({{"op", "fetch"},
                                  {"consumer", impl_->handle},
                                  {"batch", static_cast<std::uint64_t>(batch)},
                                  {"wait_ms", static_cast<std::uint64_t>(waited.count())}},
                                 waited, &lines);
  if (!answer) return std::unexpected(answer.error());
  std::vector<Delivery> deliveries;
  for (const auto& line : lines) {
    auto handle = helper::number_field(line, "delivery");
    auto subject = helper::text_field(line, "subject");
    auto sequence = helper::number_field(line, "sequence");
    auto payload = helper::bytes_field(line, "payload");
    // The deliveries taken so far go back to a helper that is then ended.
    if (!handle || !subject || !sequence || !payload) return std::unexpected(impl_->link.refuse("fetch"));
    auto impl = std::make_unique<Delivery::Impl>();
    impl->link = impl_->link;
    impl->handle = *handle;
    impl->subject = std::move(*subject);
    impl->sequence = *sequence;
    impl->payload = std::move(*payload);
    deliveries.push_back(Delivery(std::move(impl)));
  }
  return deliveries;
}

// ---- KeyValue

struct KeyValue::Impl {
  Link link;
  std::uint64_t handle = 0;

  ~Impl() { static_cast<void>(link.call({{"op", "close_key_value"}, {"key_value", handle}})); }
};

KeyValue::KeyValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyValue::KeyValue(KeyValue&&) noexcept = default;
KeyValue& KeyValue::operator=(KeyValue&&) noexcept = default;
KeyValue::~KeyValue() = default;

std::expected<void, std::string> KeyValue::put(std::string_view key, std::string_view value) {
  return no_result(impl_->link.call(
      {{"op", "put"}, {"key_value", impl_->handle}, {"key", key}, {"value", helper::to_base64(value)}}));
}

std::expected<void, std::string> KeyValue::remove(std::string_view key) {
  return no_result(impl_->link.call({{"op", "remove"}, {"key_value", impl_->handle}, {"key", key}}));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> KeyValue::entries() {
  auto answer = impl_->link.call({{"op", "entries"}, {"key_value", impl_->handle}});
  if (!answer) return std::unexpected(answer.error());
  const auto list = answer->find("entries");
  if (list == answer->end() || !list->is_array()) return std::unexpected(impl_->link.refuse("entries"));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : *list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      return std::unexpected(impl_->link.refuse("entries"));
    }
    auto value = helper::from_base64(entry[1].get_ref<const std::string&>());
    if (!value) return std::unexpected(impl_->link.refuse("entries"));
    entries.emplace_back(entry[0].get<std::string>(), std::move(*value));
  }
  return entries;
}

// ---- Connection

struct Connection::Impl {
  Link link;

  ~Impl() {
    if (link.helper) link.helper->end();
  }

  // A handle of the kind `name` from `answer`, on the same helper.
  std::expected<std::uint64_t, std::string> handle(const std::expected<Json, std::string>& answer,
                                                   std::string_view name) const {
    if (!answer) return std::unexpected(answer.error());
    auto handle = helper::number_field(*answer, name);
    if (!handle) return std::unexpected(link.refuse(name));
    return *handle;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, std::string> Connection::connect(const Settings& settings) {
  const auto& program = location().found;
  if (!program) return std::unexpected(std::string(built_without_nats()));
  auto started = Helper::start(*program);
  if (!started) return std::unexpected(started.error());

  auto impl = std::make_unique<Impl>();
  impl->link = Link{std::move(*started), settings.timeout * kRequestsPerOperation + kGrace};
  // The secrets go only here, on the helper's input.
  Json request = {{"op", "connect"},
                  {"protocol", helper::kProtocol},
                  {"url", settings.url},
                  {"inbox_prefix", settings.inbox_prefix},
                  {"timeout_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(settings.timeout.count(), 0))},
                  {"keep_reconnecting", settings.keep_reconnecting}};
  if (settings.creds_file) request["creds_file"] = platform::path_to_text(*settings.creds_file);
  if (settings.user) {
    request["user"] = settings.user->user;
    request["password"] = settings.user->password;
  }
  // Each server of the list may take the whole time limit.
  const auto servers = 1 + std::ranges::count(settings.url, ',');
  if (auto connected = impl->link.call(std::move(request), settings.timeout * servers); !connected) {
    return std::unexpected(connected.error());
  }
  return Connection(std::move(impl));
}

std::expected<void, std::string> Connection::ensure_stream(const StreamLayout& layout) {
  return no_result(impl_->link.call({{"op", "ensure_stream"},
                                     {"name", layout.name},
                                     {"subjects", layout.subjects},
                                     {"duplicate_window_s", static_cast<std::uint64_t>(layout.duplicate_window.count())}}));
}

std::expected<std::optional<std::uint64_t>, std::string> Connection::stream_messages(std::string_view stream) {
  auto answer = impl_->link.call({{"op", "stream_messages"}, {"stream", stream}});
  if (!answer) return std::unexpected(answer.error());
  auto messages = helper::number_field(*answer, "messages");
  if (messages) return std::optional<std::uint64_t>(*messages);
  if (answer->contains("messages") && (*answer)["messages"].is_null()) return std::optional<std::uint64_t>();
  return std::unexpected(impl_->link.refuse("stream_messages"));
}

std::expected<void, std::string> Connection::publish(std::string_view subject, std::string_view payload,
                                                     std::string_view message_id) {
  if (payload.size() > helper::kMaxPayload) return std::unexpected(std::string("message too large for NATS"));
  return no_result(impl_->link.call({{"op", "publish"},
                                     {"subject", subject},
                                     {"payload", helper::to_base64(payload)},
                                     {"message_id", message_id}}));
}

std::expected<PullConsumer, std::string> Connection::pull_consumer(std::string_view stream, std::string_view subject,
                                                                   std::string_view durable,
                                                                   std::chrono::seconds ack_wait) {
  auto handle = impl_->handle(impl_->link.call({{"op", "pull_consumer"},
                                                {"stream", stream},
                                                {"subject", subject},
                                                {"durable", durable},
                                                {"ack_wait_s", static_cast<std::uint64_t>(ack_wait.count())}}),
                              "consumer");
  if (!handle) return std::unexpected(handle.error());
  auto consumer = std::make_unique<PullConsumer::Impl>();
  consumer->link = impl_->link;
  consumer->handle = *handle;
  return PullConsumer(std::move(consumer));
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> Connection::subject_messages(
    std::string_view stream, std::string_view filter) {
  auto answer = impl_->link.call({{"op", "subject_messages"}, {"stream", stream}, {"filter", filter}});
  if (!answer) return std::unexpected(answer.error());
  const auto list = answer->find("subjects");
  if (list == answer->end() || !list->is_array()) return std::unexpected(impl_->link.refuse("subject_messages"));
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& entry : *list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned()) {
      return std::unexpected(impl_->link.refuse("subject_messages"));
    }
    counts.emplace_back(entry[0].get<std::string>(), entry[1].get<std::uint64_t>());
  }
  return counts;
}

std::expected<std::optional<ConsumerState>, std::string> Connection::consumer_state(std::string_view stream,
                                                                                   std::string_view durable) {
  auto answer = impl_->link.call({{"op", "consumer_state"}, {"stream", stream}, {"durable", durable}});
  if (!answer) return std::unexpected(answer.error());
  const auto state = answer->find("state");
  if (state == answer->end()) return std::unexpected(impl_->link.refuse("consumer_state"));
  if (state->is_null()) return std::optional<ConsumerState>();
  auto waiting = helper::number_field(*state, "waiting");
  auto unacknowledged = helper::number_field(*state, "unacknowledged");
  if (!waiting || !unacknowledged) return std::unexpected(impl_->link.refuse("consumer_state"));
  return std::optional<ConsumerState>(ConsumerState{*waiting, *unacknowledged});
}

std::expected<KeyValue, std::string> Connection::key_value(std::string_view bucket, std::chrono::seconds ttl) {
  auto handle = impl_->handle(
      impl_->link.call({{"op", "key_value"}, {"bucket", bucket}, {"ttl_s", static_cast<std::uint64_t>(ttl.count())}}),
      "key_value");
  if (!handle) return std::unexpected(handle.error());
  auto store = std::make_unique<KeyValue::Impl>();
  store->link = impl_->link;
  store->handle = *handle;
  return KeyValue(std::move(store));
}

std::expected<std::optional<KeyValue>, std::string> Connection::existing_key_value(std::string_view bucket) {
  auto answer = impl_->link.call({{"op", "existing_key_value"}, {"bucket", bucket}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("key_value") && (*answer)["key_value"].is_null()) return std::optional<KeyValue>();
  auto handle = impl_->handle(answer, "key_value");
  if (!handle) return std::unexpected(handle.error());
  auto store = std::make_unique<KeyValue::Impl>();
  store->link = impl_->link;
  store->handle = *handle;
  return std::optional<KeyValue>(KeyValue(std::move(store)));
}

}  // namespace mox::nats
