/*
 * Turns the commands' outcome records into JSON in two steps. Each to_json_value() overload builds
 * an ordered value, with nested records going through array_of() and free text through text(),
 * which makes it valid UTF-8; each to_json() then writes that value on one line with
 * dump_compact(). Keys appear in the order they are written here, so reordering an initializer
 * changes the output.
 */
#include "commands/outcomes.hpp"

#include "base/utf8.hpp"
#include "commands/outcomes_json.hpp"

namespace mox {

using Json = nlohmann::ordered_json;

std::string_view to_string(SendStatus s) {
  switch (s) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  // Reached only by a value outside the enumeration; with no default case, compilers can warn when
  // a new status is not handled.
  return "";
}

std::string_view to_string(RingStatus s) {
  switch (s) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
  }
  return "";
}

std::string_view to_string(StopMode m) {
  return m == StopMode::Single ? "single" : "all";
}

namespace {

// The call depends on T, so the matching to_json_value() overload is chosen by the item's type
// when the template is instantiated. A new record type needs its own overload before a vector of
// it can be passed.
template <typename T>
Json array_of(const std::vector<T>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(to_json_value(item));
  return array;
}

// Texts go into JSON as valid UTF-8, invalid sequences replaced the same way
// as everywhere else in mox.
Json text(std::string_view s) { return lossy_utf8(s); }

}  // namespace

Json to_json_value(const SendOutcome& o) {
  // Each inner list is a pair that starts with a string, which makes nlohmann build an object
  // rather than an array.
  return {{"target", text(o.target)}, {"status", to_string(o.status)}, {"queued", o.queued}};
}

Json to_json_value(const RingOutcome& o) {
  // A missing reply becomes null, while an empty one stays the string "", so readers can tell them
  // apart.
  Json reply = o.reply ? text(*o.reply) : Json(nullptr);
  return {{"target", text(o.target)}, {"status", to_string(o.status)}, {"reply", reply}};
}

Json to_json_value(const WhoamiOutcome& o) {
  return {{"mox_id", text(o.mox_id)}, {"is_live", o.is_live}};
}

Json to_json_value(const PerchInfo& p) {
  return {{"id", text(p.id)}, {"pending", p.pending}, {"state", text(p.state)},
          {"online", p.online}, {"is_live", p.is_live}};
}

Json to_json_value(const ListOutcome& o) {
  return {{"online", array_of(o.online)}, {"offline", array_of(o.offline)}};
}

Json to_json_value(const StopOutcome& o) {
  Json stopped = Json::array();
  for (const auto& id : o.stopped) stopped.push_back(text(id));
  return {{"stopped", stopped}, {"mode", to_string(o.mode)}};
}

Json to_json_value(const DoctorCheck& c) {
  return {{"name", text(c.name)}, {"status", text(c.status)}, {"detail", text(c.detail)}};
}

Json to_json_value(const DoctorOutcome& o) {
  return {{"checks", array_of(o.checks)}, {"pass_count", o.pass_count},
          {"warn_count", o.warn_count}, {"fail_count", o.fail_count}};
}

Json to_json_value(const BroadcastTarget& t) {
  if (!t.error) {
    // A target without an error has the same record as a single send, with "message_id" added as
    // the last key only when there is one.
    auto value = to_json_value(t.outcome);
    if (!t.message_id.empty()) value["message_id"] = text(t.message_id);
    return value;
  }
  // With an error, the status and queued flag held in the outcome are ignored and fixed values
  // written; only its target is used.
  return {{"target", text(t.outcome.target)}, {"status", "error"}, {"queued", false}, {"error", text(*t.error)}};
}

Json to_json_value(const BroadcastOutcome& o) {
  return {{"target", "*"}, {"results", array_of(o.targets)}};
}

// The indent of -1 keeps the output on one line, and the false leaves non-ASCII characters as they
// are instead of escaping them.
std::string dump_compact(const Json& value) {
  // nlohmann writes \b \f \n \r \t, other controls as lower-case \u00xx, and
  // copies '/', DEL and non-ASCII bytes. Texts built by text() are already
  // valid; `replace` keeps any other value from throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// These wrappers always hold a value, never the error alternative.
std::expected<std::string, std::string> to_json(const SendOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const RingOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const WhoamiOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const PerchInfo& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const ListOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const StopOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const DoctorCheck& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const DoctorOutcome& o) { return dump_compact(to_json_value(o)); }
std::expected<std::string, std::string> to_json(const BroadcastOutcome& o) { return dump_compact(to_json_value(o)); }

}  // namespace mox
