/*
 * Turns this machine's online perches into JSON and reads the machines' rosters back from a NATS
 * key-value bucket. An entry's key is the machine name and its value the JSON, so the name is not
 * taken from the payload. machines() connects and calls read_rosters, which passes each entry
 * through decode_roster, and that passes each perch through perch_of. An error in an entry costs
 * that one roster, while an error from the bucket ends the whole read.
 */
#include "commands/relay/roster.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "commands/perches/list.hpp"
#include "commands/relay/config.hpp"
#include "stores/perch_paths.hpp"
#include "stores/machine.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxRosterBytes = 1024 * 1024;
constexpr std::size_t kMaxStateBytes = 32;

// Reading with a null default folds a missing field and a mistyped one into the same type check.
// value() throws on anything but an object, so the object test must stay first.
std::expected<PerchInfo, std::string> perch_of(const Json& item) {
  if (!item.is_object()) return std::unexpected(std::string("a perch is not an object"));
  const auto id = item.value("id", Json());
  const auto state = item.value("state", Json());
  const auto live = item.value("live", Json());
  const auto pending = item.value("pending", Json());
  // A pending count of 3 passes; -1, 3.0 and "3" are refused.
  if (!id.is_string() || !state.is_string() || !live.is_boolean() || !pending.is_number_unsigned()) {
    return std::unexpected(std::string("a perch lacks a field or has one of the wrong type"));
  }
  auto id_text = id.get<std::string>();
  auto state_text = state.get<std::string>();
  if (id_text.empty() || !is_valid_sender(id_text)) {
    return std::unexpected(std::string("invalid perch id"));
  }
  if (state_text.size() > kMaxStateBytes || has_control_characters(state_text)) {
    return std::unexpected(std::string("invalid perch state"));
  }
  return PerchInfo{std::move(id_text), pending.get<std::uint64_t>(), std::move(state_text), true, live.get<bool>()};
}

}  // namespace

MachineRoster local_roster(const Home& home, std::string_view machine) {
  return MachineRoster{std::string(machine), list(home, true, false, false).online};
}

// The keys written here must match those that perch_of and decode_roster read. dump() throws on a
// string that is not valid UTF-8.
std::string encode(const MachineRoster& roster) {
  Json perches = Json::array();
  for (const auto& p : roster.perches) {
    perches.push_back({{"id", p.id}, {"state", p.state}, {"live", p.is_live}, {"pending", p.pending}});
  }
  return Json{{"perches", perches}}.dump();
}

std::expected<MachineRoster, std::string> decode_roster(std::string_view machine, std::string_view payload) {
  if (!is_valid_machine_name(machine)) return std::unexpected(std::string("invalid machine name"));
  if (payload.size() > kMaxRosterBytes) return std::unexpected(std::string("larger than 1 MiB"));
  // Parsing without exceptions: malformed text comes back as a discarded value, which the next
  // test refuses.
  Json object = Json::parse(payload, nullptr, false);
  if (object.is_discarded() || !object.is_object() || !object.contains("perches") ||
      !object["perches"].is_array()) {
    return std::unexpected(std::string("not a roster"));
  }
  MachineRoster roster{std::string(machine), {}};
  for (const auto& item : object["perches"]) {
    auto perch = perch_of(item);
    // One bad perch refuses the entire roster rather than leaving a partial one.
    if (!perch) return std::unexpected(perch.error());
    roster.perches.push_back(std::move(*perch));
  }
  // Sorted here so that the order does not depend on how the publishing machine listed its
  // perches.
  std::ranges::sort(roster.perches, {}, &PerchInfo::id);
  return roster;
}

std::expected<std::vector<MachineRoster>, std::string> read_rosters(nats::Connection& connection,
                                                                   std::string_view stream) {
  std::vector<MachineRoster> rosters;
  auto bucket = connection.existing_key_value(roster_bucket(stream));
  if (!bucket) return std::unexpected(bucket.error());
  if (!bucket->has_value()) return rosters;  // no relay has run yet
  auto entries = (*bucket)->entries();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [machine, value] : *entries) {
    if (auto roster = decode_roster(machine, value)) rosters.push_back(std::move(*roster));
  }
  std::ranges::sort(rosters, {}, &MachineRoster::machine);
  return rosters;
}

std::expected<std::vector<MachineRoster>, std::string> machines() {
  auto config = relay_config();
  if (!config) return std::unexpected(config.error());
  auto connection = nats::Connection::connect(config->nats);
  if (!connection) return std::unexpected(connection.error());
  return read_rosters(*connection, config->stream);
}

}  // namespace mox
