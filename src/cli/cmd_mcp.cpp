// mcp: the messaging tools served to an agent host over the Model Context
// Protocol, on standard input and output.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "mcp/server.hpp"
#include "stores/perch.hpp"

namespace mox::cli {
namespace {

struct McpArgs {
  std::optional<std::string> id;
};

int run_mcp(const McpArgs& args) {
  if (args.id && !is_valid_perch_id(*args.id)) return report_error("mcp", "invalid perch id \"" + *args.id + "\"");
  // Standard output carries protocol messages only; the server reports every
  // failure in them, so nothing else is printed once it runs.
  serve_mcp(std::cin, std::cout, McpOptions{args.id});
  return kExitSuccess;
}

}  // namespace

void add_mcp_command(CLI::App& app, Action& chosen, const ReachableCommands& reachable) {
  if (!reachable.contains("mcp")) return;
  auto args = std::make_shared<McpArgs>();
  auto* command = app.add_subcommand(
      "mcp",
      "Serve the tools send, inbox, list, whoami and doctor to an agent host over the Model Context "
      "Protocol: JSON-RPC 2.0 on standard input and output, one message per line, until the input ends");
  command->add_option("--id", args->id, "The perch to act for (default: the value of MOX)");
  choose(command, chosen, args, run_mcp);
}

}  // namespace mox::cli
