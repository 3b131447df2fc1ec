/*
 * Turns relay messages into JSON text and back, and decides which of them may be acted on. Reading
 * has two stages: parse_message settles size, syntax, field names and types, then check_message
 * judges the values. The relay runs the stages separately, because a message that parses but fails
 * its check may still have a sender to tell. encode checks nothing, so the values are judged where
 * the message is read.
 */
#include "commands/relay/remote_message.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/message_id.hpp"
#include "base/utf8.hpp"
#include "commands/messaging/broadcast.hpp"
#include "stores/perch_paths.hpp"
#include "stores/machine.hpp"
#include "stores/wire.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kRequiredFields = {"id", "to", "from", "machine", "body", "notice"};
// Fields that a sender of an earlier version leaves out.
constexpr std::array<std::string_view, 3> kOptionalFields = {"verified", "reply_to", "receipt"};
// The views a receipt may name: the ones of this version (kShownBy...) and
// more, in words a shown text cannot be forged with.
constexpr std::size_t kMaxViewName = 32;

// A name outside both lists makes fields_of refuse the whole message, so a field added to encode
// must be listed here, and a machine whose lists lack it will refuse messages that carry it.
bool is_field(std::string_view name) {
  return std::ranges::find(kRequiredFields, name) != kRequiredFields.end() ||
         std::ranges::find(kOptionalFields, name) != kOptionalFields.end();
}

// at() throws when the key is absent, so callers establish that the field is there first; the same
// holds for message_flag and message_time.
std::expected<std::string, std::string> message_text(const Json& object, std::string_view name) {
  const auto& value = object.at(name);
  if (!value.is_string()) return std::unexpected("\"" + std::string(name) + "\" is not text");
  return value.get<std::string>();
}

std::expected<bool, std::string> message_flag(const Json& object, std::string_view name) {
  const auto& value = object.at(name);
  if (!value.is_boolean()) return std::unexpected("\"" + std::string(name) + "\" is not true or false");
  return value.get<bool>();
}

std::expected<std::int64_t, std::string> message_time(const Json& object, std::string_view name) {
  const auto& value = object.at(name);
  // Goes by how the number is written: 1700000000 passes, while 1700000000.0 is read as floating
  // point and refused.
  if (!value.is_number_integer()) return std::unexpected("\"" + std::string(name) + "\" is not a whole number");
  return value.get<std::int64_t>();
}

// "of" and "stored_at" must be there, the two shown fields may be missing, and any other name
// refuses the receipt and with it the message. The shown fields are read independently: a
// "shown_by" without "shown_at" parses, and the relay's take_receipt then ignores it.
std::expected<RemoteReceipt, std::string> receipt_of(const Json& object) {
  constexpr std::string_view kNotAReceipt = "\"receipt\" is not an object with the fields of a receipt";
  if (!object.is_object() || !object.contains("of") || !object.contains("stored_at")) {
    return std::unexpected(std::string(kNotAReceipt));
  }
  for (const auto& [name, value] : object.items()) {
    if (name != "of" && name != "stored_at" && name != "shown_at" && name != "shown_by") {
      return std::unexpected(std::string(kNotAReceipt));
    }
  }
  RemoteReceipt receipt;
  auto of = message_text(object, "of");
  if (!of) return std::unexpected(of.error());
  receipt.of = std::move(*of);
  auto stored = message_time(object, "stored_at");
  if (!stored) return std::unexpected(stored.error());
  receipt.stored_at = *stored;
  if (object.contains("shown_at")) {
    auto shown = message_time(object, "shown_at");
    if (!shown) return std::unexpected(shown.error());
    receipt.shown_at = *shown;
  }
  if (object.contains("shown_by")) {
    auto view = message_text(object, "shown_by");
    if (!view) return std::unexpected(view.error());
    receipt.shown_by = std::move(*view);
  }
  return receipt;
}

// Lower-case letters and single spaces: "recv", "hook wait", "mcp inbox".
bool is_view_name(std::string_view view) {
  // An empty name passes, as it must: the receipt for a message that is stored but not yet shown
  // names no view.
  return view.size() <= kMaxViewName &&
         std::ranges::all_of(view, [](char c) { return (c >= 'a' && c <= 'z') || c == ' '; });
}

std::expected<RemoteMessage, std::string> fields_of(const Json& object) {
  if (!object.is_object()) return std::unexpected(std::string("not an object with the fields of a message"));
  for (const auto& [name, value] : object.items()) {
    if (!is_field(name)) return std::unexpected(std::string("not an object with the fields of a message"));
  }
  // Presence is settled for all required names before any value is read, which is what lets the
  // loops below call at() on them.
  for (auto name : kRequiredFields) {
    if (!object.contains(name)) return std::unexpected("no \"" + std::string(name) + "\" field");
  }
  RemoteMessage message;
  for (auto [name, field] : {std::pair{"id", &message.message_id}, {"to", &message.to}, {"from", &message.from},
                             {"machine", &message.machine}, {"body", &message.body}}) {
    auto text = message_text(object, name);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  if (object.contains("receipt")) {
    auto receipt = receipt_of(object.at("receipt"));
    if (!receipt) return std::unexpected(receipt.error());
    message.receipt = std::move(*receipt);
  }
  if (object.contains("reply_to")) {
    auto text = message_text(object, "reply_to");
    if (!text) return std::unexpected(text.error());
    message.reply_to = std::move(*text);
  }
  // "notice" is known to be present by now, so the test serves "verified": when that is left out,
  // the message keeps the default of its type.
  for (auto [name, flag] : {std::pair{"notice", &message.notice}, {"verified", &message.verified}}) {
    if (!object.contains(name)) continue;
    auto value = message_flag(object, name);
    if (!value) return std::unexpected(value.error());
    *flag = *value;
  }
  return message;
}

}  // namespace

std::expected<void, std::string> check_message(const RemoteMessage& m) {
  // The same token rule as a machine name: it goes into a SQLite key only,
  // but nothing longer or stranger is needed.
  if (!is_valid_machine_name(m.message_id)) return std::unexpected(std::string("invalid message id"));
  if (!m.reply_to.empty() && !is_message_id(m.reply_to)) return std::unexpected(std::string("invalid reply-to id"));
  // A receipt has to be marked as a notice, since can_answer turns notices down: that keeps one
  // machine's receipt from drawing an answer from the other.
  if (m.receipt && (!m.notice || !is_message_id(m.receipt->of) || !is_view_name(m.receipt->shown_by))) {
    return std::unexpected(std::string("invalid receipt"));
  }
  // The target and the sender meet the rule of a local sender (the target
  // goes into the notice that answers a missing perch).
  if (m.to != kEveryone && (m.to.empty() || !is_valid_sender(m.to))) {
    return std::unexpected(std::string("invalid target perch id"));
  }
  if (!is_valid_sender(m.from)) return std::unexpected(std::string("invalid sender perch id"));
  if (!is_valid_machine_name(m.machine)) return std::unexpected(std::string("invalid machine name"));
  // This holds for receipts too, which is why the relay gives them the body "receipt" although
  // nobody is shown it.
  if (trim_unicode_whitespace(m.body).empty()) return std::unexpected(std::string("blank message"));
  return {};
}

// The notice's own id is made from the message's, so that must be valid too.
bool can_answer(const RemoteMessage& m) {
  // The relay also asks this about messages that check_message refused, so it tests again what the
  // answer is built from: the sender, the machine that goes into the subject, and the id. The
  // target and body are left out, so a message with a bad target can still be answered. Turning
  // notices down keeps two machines from answering each other's answers without end.
  return !m.notice && !m.from.empty() && is_valid_sender(m.from) && is_valid_machine_name(m.machine) &&
         is_valid_machine_name(m.message_id);
}

// dump() throws on ill-formed UTF-8, so the texts must be valid before they get here. An empty
// reply_to and an absent receipt are left out, which gives a plain message seven fields.
std::string encode(const RemoteMessage& m) {
  Json object{{"id", m.message_id}, {"to", m.to},     {"from", m.from},
              {"machine", m.machine}, {"body", m.body}, {"notice", m.notice}, {"verified", m.verified}};
  if (!m.reply_to.empty()) object["reply_to"] = m.reply_to;
  if (m.receipt) {
    Json receipt{{"of", m.receipt->of}, {"stored_at", m.receipt->stored_at}};
    if (m.receipt->shown_at) receipt["shown_at"] = *m.receipt->shown_at;
    if (!m.receipt->shown_by.empty()) receipt["shown_by"] = m.receipt->shown_by;
    object["receipt"] = std::move(receipt);
  }
  return object.dump();
}

std::expected<RemoteMessage, std::string> parse_message(std::string_view payload) {
  // Measured before parsing, so an oversized payload costs no parse.
  if (payload.size() > kMaxFrameBytes) return std::unexpected(std::string("larger than 16 MiB"));
  // The parser refuses ill-formed UTF-8 inside strings, so every text that
  // gets through is valid.
  Json object = Json::parse(payload, nullptr, false);
  // With exceptions switched off in parse(), a syntax error comes back as a discarded value, which
  // has to be caught before its fields are looked at.
  if (object.is_discarded()) return std::unexpected(std::string("not JSON text in UTF-8"));
  return fields_of(object);
}

std::expected<RemoteMessage, std::string> decode(std::string_view payload) {
  auto message = parse_message(payload);
  if (!message) return message;
  // A failed check yields the error alone; a caller that wants to answer the sender needs the two
  // stages apart.
  if (auto valid = check_message(*message); !valid) return std::unexpected(valid.error());
  return message;
}

}  // namespace mox
