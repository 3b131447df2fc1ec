// The NATS client on top of the NATS C client library (cnats).
#include <nats/nats.h>

#include "nats/client.hpp"

namespace mox::nats {
namespace {

using Milliseconds = std::chrono::milliseconds;

// Wraps the C library's handles in move-only C++ types and turns its status codes into readable
// errors. Connection::connect opens the connection and its JetStream context; the other Connection
// methods use that context to look up or make streams, consumers and buckets and to publish. A
// PullConsumer fetches Deliveries, each of which is then acknowledged, put back or given up. These
// handles and KeyValue borrow the raw connection pointer to explain errors, so the Connection must
// outlive them. Where something may be missing, the code looks first, creates, and tolerates
// another process having created it in between.
std::int64_t nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

// The library's text for `status`, and the server's reason when JetStream
// gave one. To the library a request that the server refused by its
// permissions is only a time-out; the server's own words for the refusal
// ("Permissions Violation for Publish to ..."), which `connection` keeps,
// say why. None of it includes the URL or the credentials.
std::string describe(natsConnection* connection, natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  // The parts are appended in turn, so a JetStream code of 10059 adds " (JetStream error 10059)"
  // to the library's text. A code of 0 means that JetStream gave none.
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  const char* refusal = nullptr;
  // The connection's last error is consulted only for a time-out, since it may stem from an
  // earlier operation and would mislead next to a more precise status. `connection` is null while
  // connecting, when there is none to ask yet.
  if (status == NATS_TIMEOUT && connection != nullptr &&
      natsConnection_GetLastError(connection, &refusal) == NATS_NOT_PERMITTED && refusal != nullptr) {
    text += std::string(" (the server refused this connection: ") + refusal + ")";
  }
  return text;
}

// Absence can show in the status or only in the JetStream code, so both are checked. A missing
// stream counts too when a consumer was asked for: the consumer cannot exist without it.
bool is_not_found(natsStatus status, jsErrCode code) {
  return status == NATS_NOT_FOUND || code == JSStreamNotFoundErr || code == JSConsumerNotFoundErr;
}

// The library allocates these objects, so each must go back through its own destroy function. With
// these deleters a unique_ptr does that on every early return as well.
struct OptionsDeleter { void operator()(natsOptions* o) const { natsOptions_Destroy(o); } };
struct ConnectionDeleter { void operator()(natsConnection* c) const { natsConnection_Destroy(c); } };
struct JetStreamDeleter { void operator()(jsCtx* js) const { jsCtx_Destroy(js); } };
struct MessageDeleter { void operator()(natsMsg* m) const { natsMsg_Destroy(m); } };
struct SubscriptionDeleter { void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); } };
struct KeyValueDeleter { void operator()(kvStore* kv) const { kvStore_Destroy(kv); } };

}  // namespace

// Says that the client is compiled in, not that a server can be reached; only connect finds that
// out.
bool available() { return true; }

// Empty because there is no reason to give when available() is true.
std::string_view built_without_nats() { return {}; }

// ---- Delivery

struct Delivery::Impl {
  // Owns the message, whose memory the views from payload() and subject() point into.
  std::unique_ptr<natsMsg, MessageDeleter> message;
  natsConnection* connection = nullptr;  // the Connection's, which outlives it
};

Delivery::Delivery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Delivery::Delivery(Delivery&&) noexcept = default;
Delivery& Delivery::operator=(Delivery&&) noexcept = default;
Delivery::~Delivery() = default;

// The view is valid only while this Delivery, or the one it was moved into, holds the message. The
// length comes from the library and not from a terminator, so a payload may contain zero bytes.
std::string_view Delivery::payload() const {
  const char* data = natsMsg_GetData(impl_->message.get());
  int size = natsMsg_GetDataLength(impl_->message.get());
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<std::size_t>(size)};
}

std::string_view Delivery::subject() const {
  const char* subject = natsMsg_GetSubject(impl_->message.get());
  return subject ? std::string_view(subject) : std::string_view();
}

// Returns 0 when the metadata cannot be read, as for a message that did not come from JetStream.
// Stream sequences start at 1, so 0 cannot be taken for a real one.
std::uint64_t Delivery::stream_sequence() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, impl_->message.get()) != NATS_OK) return 0;
  std::uint64_t sequence = meta->Sequence.Stream;
  // The metadata is a separate allocation that the caller must free, hence the copy of the number
  // first.
  jsMsgMetaData_Destroy(meta);
  return sequence;
}

// Waits for the server to confirm the acknowledgement, so success means that the message will not
// be delivered again. After an error that is unknown, and the caller must be ready to see the
// message once more.
std::expected<void, std::string> Delivery::ack() {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = natsMsg_AckSync(impl_->message.get(), nullptr, &code);
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection, status, code));
  return {};
}

// Asks for redelivery after `delay`, which the library takes in milliseconds. The result can be
// dropped: if the request is lost, the message comes back anyway once the consumer's ack wait has
// passed.
void Delivery::nak(Milliseconds delay) {
  static_cast<void>(natsMsg_NakWithDelay(impl_->message.get(), delay.count(), nullptr));
}

// Tells the server to stop delivering this message although it was not processed. A failure is not
// reported; the message would then simply be delivered again after the ack wait.
void Delivery::term() { static_cast<void>(natsMsg_Term(impl_->message.get(), nullptr)); }

// ---- PullConsumer

struct PullConsumer::Impl {
  std::unique_ptr<natsSubscription, SubscriptionDeleter> subscription;
  natsConnection* connection = nullptr;  // the Connection's, which outlives it
};

PullConsumer::PullConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullConsumer::PullConsumer(PullConsumer&&) noexcept = default;
PullConsumer& PullConsumer::operator=(PullConsumer&&) noexcept = default;
PullConsumer::~PullConsumer() = default;

// Returns up to `batch` messages, waiting at most `wait` for them. Fewer than asked for is normal.
std::expected<std::vector<Delivery>, std::string> PullConsumer::fetch(int batch, Milliseconds wait) {
  natsMsgList list{nullptr, 0};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = natsSubscription_Fetch(&list, impl_->subscription.get(), batch, wait.count(), &code);
  // No message within the wait is the ordinary idle case, so it gives an empty batch and not an
  // error.
  if (status == NATS_TIMEOUT) return std::vector<Delivery>{};
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection, status, code));
  std::vector<Delivery> deliveries;
  for (int i = 0; i < list.Count; ++i) {
    // Each message moves into a Delivery of its own, so it can be settled and freed independently
    // of the rest of the batch.
    auto impl = std::make_unique<Delivery::Impl>();
    impl->message.reset(list.Msgs[i]);
    impl->connection = impl_->connection;
    list.Msgs[i] = nullptr;  // now owned by the Delivery
    deliveries.push_back(Delivery(std::move(impl)));
  }
  // Frees the array and any message still listed in it. The slots were set to null above because
  // the messages would otherwise be destroyed here and again by their Deliveries.
  natsMsgList_Destroy(&list);
  return deliveries;
}

// ---- KeyValue

struct KeyValue::Impl {
  std::unique_ptr<kvStore, KeyValueDeleter> store;
  natsConnection* connection = nullptr;  // the Connection's, which outlives it
};

KeyValue::KeyValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyValue::KeyValue(KeyValue&&) noexcept = default;
KeyValue& KeyValue::operator=(KeyValue&&) noexcept = default;
KeyValue::~KeyValue() = default;

// The key is copied because the library wants a terminated string, which a string_view does not
// promise. The value is passed with its length and needs no copy. The null first argument means
// that the new revision number is not wanted.
std::expected<void, std::string> KeyValue::put(std::string_view key, std::string_view value) {
  std::string k(key);
  natsStatus status = kvStore_Put(nullptr, impl_->store.get(), k.c_str(), value.data(), static_cast<int>(value.size()));
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection, status));
  return {};
}

// The server records a delete marker for the key, after which entries() no longer lists it.
std::expected<void, std::string> KeyValue::remove(std::string_view key) {
  std::string k(key);
  natsStatus status = kvStore_Delete(impl_->store.get(), k.c_str());
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection, status));
  return {};
}

// Lists the keys, then reads them one by one, so the result is not a snapshot: a value may have
// changed between the listing and its read.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> KeyValue::entries() {
  std::vector<std::pair<std::string, std::string>> result;
  kvKeysList keys{nullptr, 0};
  natsStatus status = kvStore_Keys(&keys, impl_->store.get(), nullptr);
  if (status == NATS_NOT_FOUND) return result;  // an empty bucket
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection, status));
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* entry = nullptr;
    // A key that expired since it was listed is simply gone.
    if (kvStore_Get(&entry, impl_->store.get(), keys.Keys[i]) != NATS_OK) continue;
    const char* value = static_cast<const char*>(kvEntry_Value(entry));
    int size = kvEntry_ValueLen(entry);
    // Key and value are copied into strings because the entry and the key list are freed below. A
    // value without bytes becomes an empty string, and the key stays in the result.
    result.emplace_back(keys.Keys[i], value && size > 0 ? std::string(value, static_cast<std::size_t>(size)) : "");
    kvEntry_Destroy(entry);
  }
  kvKeysList_Destroy(&keys);
  return result;
}

// ---- Connection

struct Connection::Impl {
  std::unique_ptr<natsConnection, ConnectionDeleter> connection;
  // Declared after the connection so that it is destroyed first; the context works on that
  // connection.
  std::unique_ptr<jsCtx, JetStreamDeleter> jetstream;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Closes the connection while the JetStream context still exists; the members are destroyed only
// after this body. The test of impl_ covers a Connection that was moved from, which holds nothing.
Connection::~Connection() {
  if (impl_ && impl_->connection) natsConnection_Close(impl_->connection.get());
}

// Sets the options, connects, then makes the JetStream context. Each option is set only if the
// ones before it succeeded, so `status` keeps the first failure and one check at the end is
// enough.
std::expected<Connection, std::string> Connection::connect(const Settings& settings) {
  natsOptions* raw_options = nullptr;
  if (natsOptions_Create(&raw_options) != NATS_OK) return std::unexpected(std::string("cannot set up the NATS client"));
  std::unique_ptr<natsOptions, OptionsDeleter> options(raw_options);
  natsStatus status = natsOptions_SetURL(options.get(), settings.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetTimeout(options.get(), settings.timeout.count());
  if (status == NATS_OK && settings.creds_file) {
    std::string creds = settings.creds_file->string();
    // The null last argument says that there is no separate seed file: the one credentials file
    // holds both the user's token and its key.
    status = natsOptions_SetUserCredentialsFromFiles(options.get(), creds.c_str(), nullptr);
  }
  if (status == NATS_OK && settings.user) {
    status = natsOptions_SetUserInfo(options.get(), settings.user->user.c_str(), settings.user->password.c_str());
  }
  if (status == NATS_OK && !settings.inbox_prefix.empty()) {
    // Replies to requests arrive on subjects under this prefix, so a server can restrict a user to
    // its own. Left empty, the library's default prefix stays.
    status = natsOptions_SetCustomInboxPrefix(options.get(), settings.inbox_prefix.c_str());
  }
  if (status == NATS_OK) {
    // -1: without limit. A relay keeps trying while its server restarts; a
    // one-shot command fails at once instead.
    status = settings.keep_reconnecting ? natsOptions_SetMaxReconnect(options.get(), -1)
                                        : natsOptions_SetAllowReconnect(options.get(), false);
  }
  if (status != NATS_OK) return std::unexpected("invalid NATS settings: " + describe(nullptr, status));

  auto impl = std::make_unique<Impl>();
  natsConnection* raw_connection = nullptr;
  status = natsConnection_Connect(&raw_connection, options.get());
  if (status != NATS_OK) return std::unexpected("cannot connect to NATS: " + describe(nullptr, status));
  // Handed to impl before anything else can fail, so that an error from JetStream below also
  // releases the connection.
  impl->connection.reset(raw_connection);

  jsOptions js_options;
  jsOptions_Init(&js_options);
  // The time limit for JetStream requests made without one of their own. With a timeout of 2000, a
  // stream lookup gives up after two seconds.
  js_options.Wait = settings.timeout.count();
  jsCtx* raw_js = nullptr;
  status = natsConnection_JetStream(&raw_js, impl->connection.get(), &js_options);
  if (status != NATS_OK) return std::unexpected("cannot use JetStream: " + describe(impl->connection.get(), status));
  impl->jetstream.reset(raw_js);
  return Connection(std::move(impl));
}

// Has three outcomes: the number of messages, an empty optional if the stream does not exist, or
// an error if that could not be determined. ensure_stream relies on the difference, since only a
// stream known to be absent may be created.
std::expected<std::optional<std::uint64_t>, std::string> Connection::stream_messages(std::string_view stream) {
  std::string name(stream);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, impl_->jetstream.get(), name.c_str(), nullptr, &code);
  if (is_not_found(status, code)) return std::optional<std::uint64_t>();
  if (status != NATS_OK) return std::unexpected("cannot read stream " + name + ": " + describe(impl_->connection.get(), status, code));
  std::uint64_t messages = info->State.Msgs;
  jsStreamInfo_Destroy(info);
  return messages;
}

// Counts messages per subject. If "a.x" holds two messages and "a.y" one, the filter "a.>" gives
// the pairs a.x with 2 and a.y with 1. Unlike in stream_messages, a missing stream is an error
// here.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> Connection::subject_messages(
    std::string_view stream, std::string_view filter) {
  std::string name(stream);
  std::string subjects(filter);
  jsOptions options;
  jsOptions_Init(&options);
  // The server includes the counts by subject only when a filter asks for them; without this line
  // the list would be missing.
  options.Stream.Info.SubjectsFilter = subjects.c_str();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, impl_->jetstream.get(), name.c_str(), &options, &code);
  if (status != NATS_OK) return std::unexpected("cannot read stream " + name + ": " + describe(impl_->connection.get(), status, code));
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  // The list is null when no subject matched, which gives an empty result.
  if (const auto* list = info->State.Subjects) {
    for (int i = 0; i < list->Count; ++i) counts.emplace_back(list->List[i].Subject, list->List[i].Msgs);
  }
  jsStreamInfo_Destroy(info);
  return counts;
}

// A stream that exists is accepted by its name alone: its settings are neither compared with
// `layout` nor changed. A new layout therefore takes effect only where the stream is created.
std::expected<void, std::string> Connection::ensure_stream(const StreamLayout& layout) {
  auto existing = stream_messages(layout.name);
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) return {};

  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  // The configuration only points at this array and at the strings of `layout`, so they must stay
  // alive until js_AddStream returns.
  const char* subjects[] = {layout.subjects.c_str()};
  config.Name = layout.name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  // Each machine's messages have one consumer, its relay's; a message it has
  // acknowledged is done with and leaves the stream.
  config.Retention = js_WorkQueuePolicy;
  // The library takes durations in nanoseconds: a window of two minutes becomes 120000000000.
  // Within it the server recognises a message id that it has already stored; publish relies on
  // this.
  config.Duplicates = nanoseconds(layout.duplicate_window);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_AddStream(&info, impl_->jetstream.get(), &config, nullptr, &code);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  // Another process may have made it meanwhile.
  auto again = stream_messages(layout.name);
  if (again && again->has_value()) return {};
  // Reports why the creation failed, not what the second lookup said, because the first is the
  // cause.
  return std::unexpected("cannot create stream " + layout.name + ": " + describe(impl_->connection.get(), status, code));
}

// Waits for the server's confirmation, so success means that the stream has the message. After a
// time-out it is unknown whether it was stored; publishing again with the same `message_id` inside
// the duplicate window does not store it twice, and the repeat also counts as success.
std::expected<void, std::string> Connection::publish(std::string_view subject, std::string_view payload,
                                                     std::string_view message_id) {
  std::string subj(subject);
  std::string id(message_id);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_Publish(&ack, impl_->jetstream.get(), subj.c_str(), payload.data(),
                                 static_cast<int>(payload.size()), &options, &code);
  if (status != NATS_OK) return std::unexpected(describe(impl_->connection.get(), status, code));
  jsPubAck_Destroy(ack);
  return {};
}

// Looks for the durable consumer, creates it if it is absent, then binds to it. One that already
// exists keeps its own ack wait, since `ack_wait` is used only on creation.
std::expected<PullConsumer, std::string> Connection::pull_consumer(std::string_view stream, std::string_view subject,
                                                                   std::string_view durable,
                                                                   std::chrono::seconds ack_wait) {
  std::string stream_name(stream), subj(subject), durable_name(durable);
  auto existing = consumer_state(stream, durable);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->has_value()) {
    // Created by name with its filter, which the client then sends in the
    // request's subject ("$JS.API.CONSUMER.CREATE.<stream>.<name>.<filter>"):
    // a server can allow a user exactly its own consumer on its own subject.
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Name = durable_name.c_str();
    config.Durable = durable_name.c_str();
    config.FilterSubject = subj.c_str();
    // Each message must be acknowledged by itself. One that is not settled within the ack wait,
    // for instance because its reader died, is delivered again.
    config.AckPolicy = js_AckExplicit;
    config.AckWait = nanoseconds(ack_wait);
    // Starts with the oldest message in the stream, so what was published before the consumer
    // existed is delivered too. A work queue stream accepts no other start.
    config.DeliverPolicy = js_DeliverAll;
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_AddConsumer(&info, impl_->jetstream.get(), stream_name.c_str(), &config, nullptr, &code);
    if (status == NATS_OK) jsConsumerInfo_Destroy(info);
    // Another relay may have made it meanwhile; binding tells.
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  // Naming both the stream and the consumer makes the library bind to what exists instead of
  // creating a consumer. If the creation above failed and nobody else made it, the error therefore
  // shows up here.
  options.Stream = stream_name.c_str();
  options.Consumer = durable_name.c_str();
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_PullSubscribe(&raw, impl_->jetstream.get(), subj.c_str(), durable_name.c_str(), nullptr,
                                       &options, &code);
  if (status != NATS_OK) return std::unexpected("cannot consume " + subj + ": " + describe(impl_->connection.get(), status, code));
  auto impl = std::make_unique<PullConsumer::Impl>();
  impl->subscription.reset(raw);
  // Borrowed, not owned: fetch and its Deliveries use it to put the server's refusal into their
  // errors.
  impl->connection = impl_->connection.get();
  return PullConsumer(std::move(impl));
}

// An empty optional means that the consumer, or its whole stream, does not exist. pull_consumer
// takes that as the sign to create it.
std::expected<std::optional<ConsumerState>, std::string> Connection::consumer_state(std::string_view stream,
                                                                                   std::string_view durable) {
  std::string stream_name(stream), durable_name(durable);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      js_GetConsumerInfo(&info, impl_->jetstream.get(), stream_name.c_str(), durable_name.c_str(), nullptr, &code);
  if (is_not_found(status, code)) return std::optional<ConsumerState>();
  if (status != NATS_OK) return std::unexpected("cannot read consumer " + durable_name + ": " + describe(impl_->connection.get(), status, code));
  // The first number counts messages not yet delivered, the second those delivered but not
  // acknowledged. With ten messages of which three are out, this is 7 and 3.
  ConsumerState state{info->NumPending, static_cast<std::uint64_t>(info->NumAckPending)};
  jsConsumerInfo_Destroy(info);
  return state;
}

// Opens the bucket or creates it. `ttl` matters only on creation; an existing bucket keeps the
// lifetime it was made with.
std::expected<KeyValue, std::string> Connection::key_value(std::string_view bucket, std::chrono::seconds ttl) {
  auto existing = existing_key_value(bucket);
  if (!existing) return std::unexpected(existing.error());
  // KeyValue can only be moved, so it is taken out of both wrappers, the expected and the
  // optional.
  if (existing->has_value()) return std::move(**existing);

  std::string name(bucket);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.History = 1;
  // An entry that is not put again within this time disappears by itself. A ttl of 60 seconds is
  // passed as 60000000000 nanoseconds.
  config.TTL = nanoseconds(ttl);
  config.StorageType = js_MemoryStorage;  // a roster is rebuilt by the relays; nothing in it must last
  kvStore* raw = nullptr;
  natsStatus status = js_CreateKeyValue(&raw, impl_->jetstream.get(), &config);
  if (status != NATS_OK) {
    auto again = existing_key_value(bucket);  // another relay may have made it meanwhile
    if (again && again->has_value()) return std::move(**again);
    return std::unexpected("cannot create bucket " + name + ": " + describe(impl_->connection.get(), status));
  }
  auto impl = std::make_unique<KeyValue::Impl>();
  impl->store.reset(raw);
  impl->connection = impl_->connection.get();
  return KeyValue(std::move(impl));
}

// Never creates the bucket: an empty optional says that there is none. key_value uses it both
// before creating and after a failed creation.
std::expected<std::optional<KeyValue>, std::string> Connection::existing_key_value(std::string_view bucket) {
  std::string name(bucket);
  kvStore* raw = nullptr;
  natsStatus status = js_KeyValue(&raw, impl_->jetstream.get(), name.c_str());
  // js_KeyValue reports no JetStream code, so the status alone decides and is_not_found is not
  // needed.
  if (status == NATS_NOT_FOUND) return std::optional<KeyValue>();
  if (status != NATS_OK) return std::unexpected("cannot open bucket " + name + ": " + describe(impl_->connection.get(), status));
  auto impl = std::make_unique<KeyValue::Impl>();
  impl->store.reset(raw);
  impl->connection = impl_->connection.get();
  return std::optional<KeyValue>(KeyValue(std::move(impl)));
}

}  // namespace mox::nats
