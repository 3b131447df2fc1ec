// The perch record, info.json: written by the perch's host, only read here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stores/perch_paths.hpp"

namespace mox {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// A process id (number form) or any text (text form, which names no process).
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string mox_id, started, mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id, agent_id, cwd;
  std::vector<std::string> project_history;
};

// Strict reading of a record: one JSON object (keys in any order, unknown keys
// skipped, a known key twice refused) or an array of ten or eleven values in
// field order; nothing but white space after it; no byte-order mark.
// The error is a diagnostic for developers only.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);

// The readers of a perch directory's info.json: every failure is no record.
std::optional<InfoJson> read_perch_info(const std::filesystem::path& perch_dir);
std::optional<InfoJson> read_perch_info(const PerchPaths& perch);
std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir);

// "listener", "capsule", "live", "psyche", "spine", "touch" or "working".
std::string_view state_name(PerchState);

}  // namespace mox
