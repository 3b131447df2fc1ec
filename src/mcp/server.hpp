// The messaging tools as a Model Context Protocol server: JSON-RPC 2.0 over a
// pair of byte streams, one UTF-8 message per line.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

struct McpOptions {
  // The perch the server acts for: the owner of `inbox` and `whoami` and the
  // default sender of `send`. When absent, MOX names it at each call.
  std::optional<std::string> perch_id;
};

// The protocol versions the server speaks, newest first.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// Answers one input line: a request, a notification, a response or a batch.
// Returns the answer as one line of compact JSON without its line break, or
// nullopt when nothing is to be written (notifications, responses, blank
// lines). Never throws: every failure becomes a JSON-RPC error or a tool
// result that says so.
std::optional<std::string> handle_mcp_line(std::string_view line, const McpOptions& options);

// Answers every line of `in` on `out`, flushing after each answer, until the
// end of `in` (or until `out` fails).
void serve_mcp(std::istream& in, std::ostream& out, const McpOptions& options);

}  // namespace mox
