// The tools that the MCP server offers: their descriptions with the JSON
// Schema of their input, argument checking, and the calls themselves.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/server.hpp"

namespace mox {

// The `tools` array of a tools/list result.
nlohmann::ordered_json mcp_tool_list();

// Runs tool `name` with `arguments` (a JSON object, or null for none) and
// returns the CallToolResult. Arguments that do not fit the tool's schema and
// failures of the tool itself (a missing perch, a fatal error) are such a
// result with `isError` true and a sentence that says what to change; the
// error alternative is an unknown tool, which the protocol reports as invalid
// parameters.
std::expected<nlohmann::ordered_json, std::string> call_mcp_tool(
    std::string_view name, const nlohmann::ordered_json& arguments, const Home& home, const McpOptions& options);

}  // namespace mox
