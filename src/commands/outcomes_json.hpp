// The records as nlohmann JSON values, for callers that embed them in larger
// documents (the MCP server's structured content).
#pragma once

#include <nlohmann/json.hpp>

#include "commands/outcomes.hpp"

namespace mox {

nlohmann::ordered_json to_json_value(const SendOutcome&);
nlohmann::ordered_json to_json_value(const RingOutcome&);
nlohmann::ordered_json to_json_value(const WhoamiOutcome&);
nlohmann::ordered_json to_json_value(const PerchInfo&);
nlohmann::ordered_json to_json_value(const ListOutcome&);
nlohmann::ordered_json to_json_value(const StopOutcome&);
nlohmann::ordered_json to_json_value(const DoctorCheck&);
nlohmann::ordered_json to_json_value(const DoctorOutcome&);

// Compact text with the escapes of the record form; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const nlohmann::ordered_json&);

}  // namespace mox
