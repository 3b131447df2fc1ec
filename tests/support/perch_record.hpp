// info.json texts for test perches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mox::testing {

// A valid record whose `pid` is the JSON value `pid_json` (a number, or a
// quoted text for the text form).
inline std::string perch_record(std::string_view pid_json, std::string_view state = "listener",
                                std::optional<std::uint32_t> parent_pid = std::nullopt) {
  std::string text = R"({"mox_id":"m","started":"s","mode":"d","pid":)" + std::string(pid_json) +
                     R"(,"session_id":"x","state":")" + std::string(state) + "\"";
  if (parent_pid) text += R"(,"parent_pid":)" + std::to_string(*parent_pid);
  return text + "}";
}

inline std::string perch_record(std::uint32_t pid, std::string_view state = "listener",
                                std::optional<std::uint32_t> parent_pid = std::nullopt) {
  return perch_record(std::to_string(pid), state, parent_pid);
}

}  // namespace mox::testing
