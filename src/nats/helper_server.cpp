/*
 * Answers requests one at a time, read as JSON lines from a stream, by calling a NATS connection
 * and writing back what came of it. The loop at the end reads and parses a line, hands it to the
 * server object, then writes the answer and any delivery lines before it reads again. A connect
 * request must succeed before any other operation is accepted. Consumers, buckets and fetched
 * deliveries stay in maps on this side under numbers from one shared counter, and later requests
 * use those numbers to act on them or drop them.
 */
#include "nats/helper_server.hpp"

#include <chrono>
#include <expected>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/utf8.hpp"
#include "nats/client.hpp"
#include "nats/helper_protocol.hpp"

namespace mox::nats::helper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// More than any caller asks for at once; a larger batch is refused.
constexpr std::uint64_t kMaxBatch = 1024;

// The answer to one request: its fields, or its error; for a fetch, one
// line more for each delivery.
struct Reply {
  // A success holds a JSON object without "ok", which the writing loop adds; a failure holds only
  // the text.
  std::expected<Json, std::string> answer;
  std::vector<Json> deliveries;
};

Reply failed(std::string error) { return Reply{std::unexpected(std::move(error)), {}}; }
Reply done(Json fields = Json::object()) { return Reply{std::move(fields), {}}; }

// Covers missing fields, wrong types, values out of range and unknown handles alike; the text
// names the operation but not the field.
Reply invalid(std::string_view op) { return failed("invalid " + std::string(op) + " request"); }

// For calls where only success matters: a value in the result is dropped, and an error's text is
// passed on.
template <typename T>
Reply done_or_failed(const std::expected<T, std::string>& result) {
  return result ? done() : failed(result.error());
}

// One connection and the handles its requests have made.
class Server {
 public:
  // The methods below use connection_ without testing it, because the check here lets only connect
  // through while it is empty. A new operation belongs after that check.
  Reply handle(const Json& request) {
    auto op = text_field(request, "op");
    if (!op) return failed("a request without an operation");
    if (*op == "connect") return connect(request);
    if (!connection_) return failed("not connected");
    if (*op == "ensure_stream") return ensure_stream(request);
    if (*op == "stream_messages") return stream_messages(request);
    if (*op == "publish") return publish(request);
    if (*op == "pull_consumer") return pull_consumer(request);
    if (*op == "subject_messages") return subject_messages(request);
    if (*op == "consumer_state") return consumer_state(request);
    if (*op == "key_value") return key_value(request);
    if (*op == "existing_key_value") return existing_key_value(request);
    if (*op == "fetch") return fetch(request);
    if (*op == "ack" || *op == "nak" || *op == "term" || *op == "release") return settle(*op, request);
    if (*op == "put" || *op == "remove" || *op == "entries") return bucket_operation(*op, request);
    if (*op == "close_consumer") return close(consumers_, request, "consumer");
    if (*op == "close_key_value") return close(buckets_, request, "key_value");
    return failed("unknown operation " + *op);
  }

 private:
  // A missing field, one of another type and an unknown number all give end(), so callers need a
  // single test. Each kind has its own map, so a consumer's number is not found among the buckets.
  template <typename Handles>
  static typename Handles::iterator find(Handles& handles, const Json& r, std::string_view name) {
    auto handle = number_field(r, name);
    return handle ? handles.find(*handle) : handles.end();
  }

  Reply connect(const Json& r) {
    if (connection_) return failed("already connected");
    // A missing protocol field compares unequal too, so it gets this same answer. The check comes
    // before the other fields are read, since another version may name them differently.
    if (number_field(r, "protocol") != static_cast<std::uint64_t>(kProtocol)) {
      return failed("mox and mox-nats are of different versions (protocol " + std::to_string(kProtocol) + " here)");
    }
    Settings settings;
    auto url = text_field(r, "url");
    auto inbox_prefix = text_field(r, "inbox_prefix");
    auto timeout = number_field(r, "timeout_ms");
    auto keep_reconnecting = flag_field(r, "keep_reconnecting");
    if (!url || !inbox_prefix || !timeout || !keep_reconnecting) return invalid("connect");
    settings.url = std::move(*url);
    settings.inbox_prefix = std::move(*inbox_prefix);
    settings.timeout = milliseconds(*timeout);
    settings.keep_reconnecting = *keep_reconnecting;
    // Optional, but refused when present with another type, so that a connection is not tried
    // without the credentials that were asked for.
    if (r.contains("creds_file")) {
      auto creds = text_field(r, "creds_file");
      if (!creds) return invalid("connect");
      settings.creds_file = path_from_text(*creds);
    }
    if (r.contains("user")) {
      auto user = text_field(r, "user");
      auto password = text_field(r, "password");
      if (!user || !password) return invalid("connect");
      settings.user = UserPassword{std::move(*user), std::move(*password)};
    }
    // connection_ is filled only on success, so after a failure the requester may send connect
    // again.
    auto connection = Connection::connect(settings);
    if (!connection) return failed(connection.error());
    connection_.emplace(std::move(*connection));
    return done();
  }

  Reply ensure_stream(const Json& r) {
    auto name = text_field(r, "name");
    auto subjects = text_field(r, "subjects");
    auto window = number_field(r, "duplicate_window_s");
    if (!name || !subjects || !window) return invalid("ensure_stream");
    return done_or_failed(connection_->ensure_stream(StreamLayout{*name, *subjects, seconds(*window)}));
  }

  Reply stream_messages(const Json& r) {
    auto stream = text_field(r, "stream");
    if (!stream) return invalid("stream_messages");
    auto messages = connection_->stream_messages(*stream);
    if (!messages) return failed(messages.error());
    // Two layers: the outer one is an error, the inner one an absent count, which is sent as null
    // and so stays distinct from 0.
    return done({{"messages", *messages ? Json(**messages) : Json()}});
  }

  Reply publish(const Json& r) {
    auto subject = text_field(r, "subject");
    // Text that is not canonical base64 makes the request invalid and nothing is published; an
    // empty payload is valid.
    auto payload = bytes_field(r, "payload");
    auto message_id = text_field(r, "message_id");
    if (!subject || !payload || !message_id) return invalid("publish");
    return done_or_failed(connection_->publish(*subject, *payload, *message_id));
  }

  Reply pull_consumer(const Json& r) {
    auto stream = text_field(r, "stream");
    auto subject = text_field(r, "subject");
    auto durable = text_field(r, "durable");
    auto ack_wait = number_field(r, "ack_wait_s");
    if (!stream || !subject || !durable || !ack_wait) return invalid("pull_consumer");
    auto consumer = connection_->pull_consumer(*stream, *subject, *durable, seconds(*ack_wait));
    if (!consumer) return failed(consumer.error());
    // The number is taken only after success, so a failed request uses none up.
    const auto handle = next_handle_++;
    consumers_.emplace(handle, std::move(*consumer));
    return done({{"consumer", handle}});
  }

  Reply subject_messages(const Json& r) {
    auto stream = text_field(r, "stream");
    auto filter = text_field(r, "filter");
    if (!stream || !filter) return invalid("subject_messages");
    auto counts = connection_->subject_messages(*stream, *filter);
    if (!counts) return failed(counts.error());
    Json subjects = Json::array();
    // Pairs in an array keep the order of the counts, where a JSON object would sort them by
    // subject.
    for (const auto& [subject, count] : *counts) subjects.push_back(Json::array({subject, count}));
    return done({{"subjects", std::move(subjects)}});
  }

  Reply consumer_state(const Json& r) {
    auto stream = text_field(r, "stream");
    auto durable = text_field(r, "durable");
    if (!stream || !durable) return invalid("consumer_state");
    auto state = connection_->consumer_state(*stream, *durable);
    if (!state) return failed(state.error());
    // No state is a success with null, not an error, so the requester can tell it from a failed
    // call.
    if (!*state) return done({{"state", nullptr}});
    return done({{"state", {{"waiting", (*state)->waiting}, {"unacknowledged", (*state)->unacknowledged}}}});
  }

  Reply key_value(const Json& r) {
    auto bucket = text_field(r, "bucket");
    auto ttl = number_field(r, "ttl_s");
    if (!bucket || !ttl) return invalid("key_value");
    auto store = connection_->key_value(*bucket, seconds(*ttl));
    if (!store) return failed(store.error());
    const auto handle = next_handle_++;
    buckets_.emplace(handle, std::move(*store));
    return done({{"key_value", handle}});
  }

  Reply existing_key_value(const Json& r) {
    auto bucket = text_field(r, "bucket");
    if (!bucket) return invalid("existing_key_value");
    auto store = connection_->existing_key_value(*bucket);
    if (!store) return failed(store.error());
    // A bucket that is not there is answered with null; no handle is made and there is nothing to
    // close.
    if (!*store) return done({{"key_value", nullptr}});
    const auto handle = next_handle_++;
    buckets_.emplace(handle, std::move(**store));
    return done({{"key_value", handle}});
  }

  Reply fetch(const Json& r) {
    auto consumer = find(consumers_, r, "consumer");
    auto batch = number_field(r, "batch");
    auto wait = number_field(r, "wait_ms");
    // The upper bound also keeps the batch within int for the cast below.
    if (consumer == consumers_.end() || !batch || *batch < 1 || *batch > kMaxBatch || !wait) return invalid("fetch");
    auto fetched = consumer->second.fetch(static_cast<int>(*batch), milliseconds(*wait));
    if (!fetched) return failed(fetched.error());
    // The count tells the requester how many lines follow the answer: with 2 deliveries it reads 3
    // lines in all, with 0 just this one.
    Reply reply = done({{"deliveries", fetched->size()}});
    for (auto& delivery : *fetched) {
      const auto handle = next_handle_++;
      // The fields are copied out before the delivery is moved into the map below; after the move
      // they could no longer be relied on.
      reply.deliveries.push_back({{"delivery", handle},
                                  {"subject", std::string(delivery.subject())},
                                  {"sequence", delivery.stream_sequence()},
                                  {"payload", to_base64(delivery.payload())}});
      deliveries_.emplace(handle, std::move(delivery));
    }
    return reply;
  }

  // Whatever becomes of it, a delivery is done with here after one of these.
  Reply settle(const std::string& op, const Json& r) {
    auto delivery = find(deliveries_, r, "delivery");
    if (delivery == deliveries_.end()) return invalid(op);
    // Taken out of the map before anything is tried, so the handle is gone even when the ack fails
    // or a nak lacks its delay. A second request with the same number is invalid.
    auto settled = std::move(delivery->second);
    deliveries_.erase(delivery);
    if (op == "ack") return done_or_failed(settled.ack());
    if (op == "nak") {
      auto delay = number_field(r, "delay_ms");
      if (!delay) return invalid(op);
      settled.nak(milliseconds(*delay));
    } else if (op == "term") {
      // "release" matches none of these branches: nothing is called on the delivery, which is just
      // destroyed on return.
      settled.term();
    }
    return done();
  }

  Reply bucket_operation(const std::string& op, const Json& r) {
    auto bucket = find(buckets_, r, "key_value");
    if (bucket == buckets_.end()) return invalid(op);
    // Handled first because it needs no key. Of the other two, remove needs only a key, while put
    // needs a value as well.
    if (op == "entries") {
      auto entries = bucket->second.entries();
      if (!entries) return failed(entries.error());
      Json list = Json::array();
      // Values may be any bytes and go in base64; keys go as plain text.
      for (const auto& [key, value] : *entries) list.push_back(Json::array({key, to_base64(value)}));
      return done({{"entries", std::move(list)}});
    }
    auto key = text_field(r, "key");
    if (!key) return invalid(op);
    if (op == "remove") return done_or_failed(bucket->second.remove(*key));
    auto value = bytes_field(r, "value");
    if (!value) return invalid(op);
    return done_or_failed(bucket->second.put(*key, *value));
  }

  template <typename Handles>
  Reply close(Handles& handles, const Json& r, std::string_view name) {
    // The name serves as both the field to read and the end of the operation's name in the error:
    // "consumer" gives "close_consumer".
    auto handle = find(handles, r, name);
    if (handle == handles.end()) return invalid("close_" + std::string(name));
    // Deliveries fetched through a closed consumer stay in deliveries_ until they are settled or
    // the server ends.
    handles.erase(handle);
    return done();
  }

  // Destroyed in reverse: the deliveries, the buckets and the consumers go
  // before their connection.
  std::optional<Connection> connection_;
  std::map<std::uint64_t, PullConsumer> consumers_;
  std::map<std::uint64_t, KeyValue> buckets_;
  std::map<std::uint64_t, Delivery> deliveries_;
  // Shared by the three maps and never reset, so a number is not used twice: a consumer may be 1,
  // a bucket 2 and the next deliveries 3 and 4. An old handle therefore cannot reach a newer
  // object.
  std::uint64_t next_handle_ = 1;
};

}  // namespace

// Returns 0 when the input ends and 1 when the output fails. Either way the server object is
// destroyed on return, and with it the handles and the connection.
int serve(std::istream& in, std::ostream& out) {
  Server server;
  std::string line;
  for (;;) {
    const auto read = read_line_at_most(in, line, kMaxLine);
    if (read == LineRead::End) return 0;
    // Stands for any read that gives neither a line nor the end. It is answered like other errors,
    // and the loop goes on.
    Reply reply = failed("a request longer than the helper reads");
    if (read == LineRead::Line) {
      // The last argument turns exceptions off, so bad JSON comes back as a discarded value and
      // costs one error answer, not the process.
      auto request = Json::parse(line, nullptr, false);
      reply = request.is_discarded() ? failed("a request that is not JSON") : server.handle(request);
    }
    if (reply.answer) {
      reply.answer->emplace("ok", true);
      out << to_line(*reply.answer);
    } else {
      out << to_line({{"error", reply.answer.error()}});
    }
    // Delivery lines come after the answer that counts them and carry no "ok" of their own.
    for (const auto& delivery : reply.deliveries) out << to_line(delivery);
    // The requester waits for the answer before it sends more, so lines left in the buffer would
    // keep both sides waiting.
    out.flush();
    if (!out) return 1;
  }
}

}  // namespace mox::nats::helper
