// The messaging tools as a Model Context Protocol server: JSON-RPC 2.0 over a
// pair of byte streams, one UTF-8 message per line.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/messaging/inbox.hpp"
#include "stores/home.hpp"

namespace mox {

struct McpOptions {
  // The perch the server acts for: the owner of `inbox` and `whoami` and the
  // default sender of `send`. When absent, MOX names it at each call (or, with
  // find_held_perch, the perch held above the server).
  std::optional<std::string> perch_id{};
  // With no perch_id: act for the perch that this process or one of its
  // ancestors holds (perch_held_above), looked for at each call, since the
  // host may start its server before its session hook joins the perch.
  bool find_held_perch = false;
  // Where the `inbox` tool leaves the messages it took until the answer that
  // carries them has been written: serve_mcp commits them then, or drops them
  // (they stay pending) when the write failed. Without it they are marked
  // delivered as the answer is made.
  std::vector<InboxTake>* held_takes = nullptr;
  // Set by serve_mcp: true once its input has ended. A tool that waits for
  // mail gives up then, since nobody is left to read the answer.
  std::function<bool()> input_ended{};
  // Called by serve_mcp, on a thread of its own, as soon as its input ends,
  // even while a request is still being answered.
  std::function<void()> on_input_end{};
};

// The protocol versions the server speaks, newest first.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// The tools work in `home`, resolved once by the caller.
//
// Answers one input line: a request, a notification, a response or a batch.
// Returns the answer as one line of compact JSON without its line break, or
// nullopt when nothing is to be written (notifications, responses, blank
// lines). Never throws: every failure becomes a JSON-RPC error or a tool
// result that says so.
std::optional<std::string> handle_mcp_line(std::string_view line, const Home& home, const McpOptions& options);

// The longest input line read: twice the longest message (kMaxFrameBytes),
// room for a `send` whose text the client wrote escaped. A longer line is
// answered with a JSON-RPC error (Invalid Request, id null) and skipped
// without being held.
inline constexpr std::size_t kMaxMcpLineBytes = 32 * 1024 * 1024;

// Answers every line of `in` on `out`, flushing after each answer, until the
// end of `in` (or until `out` fails). Messages that an answer hands over are
// marked delivered only once that answer has been written and flushed. `in`
// is read ahead on a thread of its own, so that its end is seen at once, also
// while a request waits for mail; that thread is left running, reading `in`,
// when `out` fails while a read of `in` blocks.
void serve_mcp(std::istream& in, std::ostream& out, const Home& home, const McpOptions& options);

}  // namespace mox
