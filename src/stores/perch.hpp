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

// Creates or empties the perch's .has-messages marker; ignores every failure.
void touch_has_messages(const PerchPaths& perch);

}  // namespace mox
