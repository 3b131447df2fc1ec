// The roster: each machine's online perches, published by its relay to a
// key-value bucket whose entries expire, so that a machine whose relay has
// died drops out by itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcomes.hpp"
#include "nats/client.hpp"
#include "stores/home.hpp"

namespace mox {

struct MachineRoster {
  std::string machine;
  std::vector<PerchInfo> perches;  // online perches, by id
};

// This machine's online perches, as `list --online` finds them.
MachineRoster local_roster(const Home& home, std::string_view machine);

// {"perches":[{"id":..,"state":..,"live":..,"pending":..}]}
std::string encode(const MachineRoster& roster);

// A roster read from the bucket (untrusted): at most 1 MiB, every id a valid
// perch id without control characters, every state a short line of text.
std::expected<MachineRoster, std::string> decode_roster(std::string_view machine, std::string_view payload);

// Every machine's roster that has not expired, sorted by machine. An entry
// that cannot be read is left out.
std::expected<std::vector<MachineRoster>, std::string> read_rosters(nats::Connection& connection,
                                                                   std::string_view stream);

// The same, from the configured servers (`mox list --machines`).
std::expected<std::vector<MachineRoster>, std::string> machines();

}  // namespace mox
