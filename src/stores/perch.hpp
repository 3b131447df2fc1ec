// Perches: the id rule, their paths, marker files and the online rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "stores/perch_paths.hpp"

namespace mox {

// Whether process `pid` exists.
bool is_process_alive(std::uint32_t pid);

// The online rule: a `ready` marker, and the recorded process or, when that
// one is dead, its recorded parent alive. A record without a numeric pid
// cannot be judged and counts as online.
bool perch_dir_is_online(const std::filesystem::path& perch_dir);
bool perch_is_online(const PerchPaths& perch);

// Creates or empties the perch's .has-messages marker; ignores every failure.
void touch_has_messages(const PerchPaths& perch);

// Records that the perch's agent was seen now (it took or left the perch, or
// read its mail): the modification time of `.last-seen`, which holds nothing.
// Ignores every failure, and creates no perch directory.
void mark_seen(const PerchPaths& perch);

// When the perch's agent was last seen, in seconds since 1970: the time of
// `.last-seen`, else (a perch from before that marker) of its record; nullopt
// when neither file can be looked at.
std::optional<std::int64_t> last_seen(const PerchPaths& perch);

}  // namespace mox
