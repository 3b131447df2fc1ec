// Perches: the id rule, their paths, marker files and the online rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace mox {

// One plain path component: not empty, not "." or "..", and without '\\',
// '/' or ':' (which would name a drive or a stream on Windows), nor NUL.
bool is_valid_perch_id(std::string_view id);

// moxery_dir() / id, or nullopt when `id` names no perch. Creates the home and
// moxery when missing, never the perch directory.
std::optional<std::filesystem::path> perch_dir(std::string_view id);

// perch_dir(id) / "ready".
std::optional<std::filesystem::path> ready_path(std::string_view id);

// Whether process `pid` exists.
bool is_process_alive(std::uint32_t pid);

// The online rule: a `ready` marker, and the recorded process or, when that
// one is dead, its recorded parent alive. A record without a numeric pid
// cannot be judged and counts as online.
bool perch_is_online(std::string_view id);
bool perch_dir_is_online(const std::filesystem::path& perch_dir);

// Creates or empties perch_dir(id) / ".has-messages"; ignores every failure.
void touch_has_messages(std::string_view id);

}  // namespace mox
