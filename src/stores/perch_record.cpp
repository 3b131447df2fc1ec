/*
 * Turns the text of a perch record into an InfoJson, or into a message that says why it is
 * refused. parse_info_json() checks the encoding, parses the JSON and looks for repeated keys;
 * from_object() and from_array() then bring both accepted shapes into one array of value pointers.
 * build() checks and converts those in field order, so the two shapes share the same rules. The
 * file readers at the end drop the message and return nullopt instead.
 */
#include "stores/perch_record.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "stores/file_io.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

using Json = nlohmann::json;

// The order is the array form's and also the index order that build() relies on: positions 0 to 5
// are required, 6 to 10 may be absent. Moving a name here means changing the indices there.
constexpr std::array<std::string_view, 11> kFields = {
    "mox_id", "started", "mode", "pid", "session_id", "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

// Must stay in the order of the PerchState enumerators, because state_field() casts an index to
// the enum and state_name() casts back: "live" is at index 2, and PerchState::Live has the value
// 2.
constexpr std::array<std::string_view, 7> kStates = {
    "listener", "capsule", "live", "psyche", "spine", "touch", "working"};

bool is_known_field(std::string_view key) {
  for (auto field : kFields) {
    if (field == key) return true;
  }
  return false;
}

template <typename T>
using Result = std::expected<T, std::string>;

std::string invalid_type(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`, expected " + std::string(expected);
}

// A JSON integer from 0 to 4294967295; fractions and exponents never are.
std::optional<std::uint32_t> as_u32(const Json& v) {
  // The parser stores an integer without a minus sign as unsigned, so this branch takes the
  // ordinary numbers. 4294967295 passes, while 4294967296 falls through to nullopt instead of
  // being cut down to 0.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    return 0;  // "-0"
  }
  return std::nullopt;
}

Result<std::string> text_field(std::string_view field, const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(field, "a string"));
  return v.get<std::string>();
}

Result<PidValue> pid_field(const Json& v) {
  // The JSON type decides the form: 123 becomes a number, but "123" stays text and is never
  // converted. A negative number, a fraction or one beyond 32 bits matches neither form and is
  // refused.
  if (auto n = as_u32(v)) return PidValue(*n);
  if (v.is_string()) return PidValue(v.get<std::string>());
  return std::unexpected("data did not match any variant of untagged enum PidValue");
}

Result<PerchState> state_field(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type("state", "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    // The comparison is exact, so "Live" is refused although "live" is known.
    if (kStates[i] == s) return static_cast<PerchState>(i);
  }
  return std::unexpected("unknown variant `" + s +
                         "`, expected one of `listener`, `capsule`, `live`, `psyche`, "
                         "`spine`, `touch`, `working`");
}

Result<std::optional<std::uint32_t>> optional_u32_field(std::string_view field, const Json& v) {
  // A null counts as an absent value, whereas a value of the wrong type is an error that refuses
  // the whole record.
  if (v.is_null()) return std::nullopt;
  if (auto n = as_u32(v)) return *n;
  return std::unexpected(invalid_type(field, "an integer from 0 to 4294967295"));
}

Result<std::optional<std::string>> optional_text_field(std::string_view field, const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text_field(field, v);
}

Result<std::vector<std::string>> list_field(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type("project_history", "a sequence"));
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type("project_history", "strings"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Fills the record from the eleven values in field order; a null pointer is an
// absent key.
Result<InfoJson> build(const std::array<const Json*, 11>& v) {
  // Must come before the conversions, which dereference v[0] to v[5] unchecked. It also means that
  // a missing field is reported ahead of a wrong type in an earlier one.
  for (std::size_t i = 0; i < 6; ++i) {
    if (v[i] == nullptr) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
  }
  // Stands in for an absent optional key, so that absence and an explicit null take the same path
  // and both give nullopt. It is static because opt() returns a reference to it.
  static const Json kNull;
  auto opt = [&](std::size_t i) -> const Json& { return v[i] ? *v[i] : kNull; };

  InfoJson info;
  auto fail = [](std::string e) { return std::unexpected(std::move(e)); };
  // From here the first field that fails ends the reading, and the half-filled `info` is dropped
  // with it. A caller gets a complete record or none.
  if (auto r = text_field("mox_id", *v[0])) info.mox_id = *r; else return fail(r.error());
  if (auto r = text_field("started", *v[1])) info.started = *r; else return fail(r.error());
  if (auto r = text_field("mode", *v[2])) info.mode = *r; else return fail(r.error());
  if (auto r = pid_field(*v[3])) info.pid = *r; else return fail(r.error());
  if (auto r = text_field("session_id", *v[4])) info.session_id = *r; else return fail(r.error());
  if (auto r = state_field(*v[5])) info.state = *r; else return fail(r.error());
  if (auto r = optional_u32_field("parent_pid", opt(6))) info.parent_pid = *r; else return fail(r.error());
  if (auto r = optional_text_field("parent_id", opt(7))) info.parent_id = *r; else return fail(r.error());
  if (auto r = optional_text_field("agent_id", opt(8))) info.agent_id = *r; else return fail(r.error());
  if (auto r = optional_text_field("cwd", opt(9))) info.cwd = *r; else return fail(r.error());
  // Handled apart from opt() because null is not allowed here: an absent list leaves the vector
  // empty, but an explicit null reaches list_field() and is refused as not being an array.
  if (v[10] != nullptr) {
    if (auto r = list_field(*v[10])) info.project_history = *r; else return fail(r.error());
  }
  return info;
}

Result<InfoJson> from_object(const Json& object) {
  std::array<const Json*, 11> values{};
  // Looks up only the known names, which is how unknown keys come to be skipped. The pointers lead
  // into `object`, which must outlive the call to build(); the record itself holds copies.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = object.find(kFields[i]);
    if (it != object.end()) values[i] = &*it;
  }
  return build(values);
}

Result<InfoJson> from_array(const Json& array) {
  // Only the last field, project_history, may be left off. With ten values its pointer stays null
  // and the list is empty; the other optional fields need an explicit null to hold their position.
  if (array.size() < 10 || array.size() > 11) {
    return std::unexpected("invalid length " + std::to_string(array.size()) +
                           ", expected struct InfoJson with 11 elements");
  }
  std::array<const Json*, 11> values{};
  for (std::size_t i = 0; i < array.size(); ++i) values[i] = &array[i];
  return build(values);
}

}  // namespace

Result<InfoJson> parse_info_json(std::string_view text) {
  // Checked by hand because the JSON parser would skip a byte-order mark and accept the text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");

  // The parser keeps the last of two equal keys; the callback sees every key
  // of the top-level object first and remembers a known one given twice.
  std::string duplicate;
  std::vector<std::string> seen;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The parser reports the keys of the outermost object at depth 1. Keys of nested objects come
    // deeper, so a "pid" inside the value of an unknown key does not count as a repeat.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_known_field(key)) {
        for (const auto& k : seen) {
          // Keeps the first repeat for the message: for the keys pid, mode, mode, pid it is
          // "mode".
          if (k == key && duplicate.empty()) duplicate = key;
        }
        seen.push_back(key);
      }
    }
    // Returning false would make the parser discard the value, so every key and value is kept and
    // the repeat is judged after parsing.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error, including text after the value, shows only as a discarded
  // value. Testing it first means that broken JSON is reported as such even when a repeated key
  // was seen before the break.
  if (value.is_discarded()) return std::unexpected("invalid JSON");
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return std::unexpected("invalid type, expected struct InfoJson");
}

std::optional<InfoJson> read_perch_info(const std::filesystem::path& perch_dir) {
  return read_perch_info(PerchPaths::in(perch_dir));
}

std::optional<InfoJson> read_perch_info(const PerchPaths& perch) {
  auto text = read_file(perch.info);
  if (!text) return std::nullopt;
  auto info = parse_info_json(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch_dir) {
  auto info = read_perch_info(perch_dir);
  if (!info) return std::nullopt;
  // A pid in text form gives nullopt, the same answer as an unreadable record; callers that must
  // tell them apart need read_perch_info().
  if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) return *pid;
  return std::nullopt;
}

std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir) {
  auto info = read_perch_info(perch_dir);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

std::string_view state_name(PerchState state) {
  return kStates[static_cast<std::size_t>(state)];
}

}  // namespace mox
