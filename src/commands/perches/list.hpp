// `mox list`: the perches of this machine, online and offline, with their
// states and pending message counts.
#pragma once

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// Both lists are sorted by id, byte by byte. Perches in state spine, touch or
// working are never listed, psyche perches only with `include_psyches`, and
// with `live_only` only perches whose record says live. A perch without a
// valid record is listed only while online, as "unknown". Never fails: what
// cannot be read is left out or counted as 0.
ListOutcome list(const Home& home, bool online_only, bool live_only, bool include_psyches);

}  // namespace mox
