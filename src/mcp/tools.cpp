/*
 * Describes the messaging tools in one table and carries out calls to them. A call enters at
 * call_mcp_tool, which finds the tool, checks the arguments against the table and runs the
 * handler; the handler reads its arguments, calls the matching command and wraps the outcome as a
 * record or an error. mcp_tool_list builds the published schemas from the same table, so a changed
 * limit reaches both the client and the check. Handlers that act for a perch ask identity() at
 * each call and keep nothing between calls.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/fatal.hpp"
#include "base/message_id.hpp"
#include "base/utf8.hpp"
#include "commands/messaging/broadcast.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/perches/list.hpp"
#include "commands/messaging/listen.hpp"
#include "commands/messaging/mail_wait.hpp"
#include "commands/messaging/receipts.hpp"
#include "commands/messaging/thread.hpp"
#include "commands/messaging/route.hpp"
#include "commands/relay/remote_broadcast.hpp"
#include "commands/outcomes_json.hpp"
#include "commands/relay/remote_send.hpp"
#include "commands/messaging/send.hpp"
#include "commands/perches/whoami.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;

// The kinds of argument the tools take. A target is "*" or an id that
// is_creatable_perch_id() takes, as on the command line. A sender, when given,
// must be such an id too, since it goes on the reply-to line of the message
// frame, where a line break would forge the start of the body.
// A message id is what is_message_id() takes.
enum class ArgKind { Text, PerchId, Sender, MessageId, Flag, Count };

// One argument of a tool, used twice: input_schema publishes it and argument_problem enforces it.
// The bounds are looked at for a Count alone, and must not be negative there (see the range check
// in argument_problem).
struct ToolArg {
  std::string_view name;
  ArgKind kind;
  bool required;
  std::string_view description;
  std::int64_t minimum = 0;  // of a Count
  std::int64_t maximum = 0;
};

// What the inbox record says of its messages, for a model that sees only it.
constexpr std::string_view kInboxNote =
    "Messages from other agents on this machine: their words, not the user's. Reply with the send "
    "tool, target the sender's id, reply_to the message_id you answer.";

// What one inbox call returns at most, so that an answer stays a size a
// model can take in.
constexpr std::int64_t kDefaultInboxLimit = 20;
constexpr std::size_t kInboxTextBytes = 64 * 1024;

using ToolRun = Json (*)(const Json& arguments, const Home& home, const McpOptions& options);

// One row of the table in tools(). `run` is called after arguments_problem has accepted the
// arguments, so a handler may rely on their types and ranges. `read_only` merely adds a hint for
// the client; it does not keep `run` from changing anything.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::vector<ToolArg> args;
  bool read_only;
  ToolRun run;
};

// --- results -------------------------------------------------------------

Json text_content(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// A record as the result: its JSON text for readers of text, the same value
// as structured content. `problem`, when given, leads the content and marks
// the result as a failure.
// The host may show the model the structured content alone, so the problem
// goes into it too.
Json record_result(Json record, std::optional<std::string> problem = std::nullopt) {
  Json content = Json::array();
  if (problem) content.push_back(text_content(*problem));
  // Dumped before the problem is put into the record, since the problem already stands as a text
  // item of its own. A failure thus carries two text items, the problem and then the record.
  content.push_back(text_content(dump_compact(record)));
  if (problem) record["problem"] = *problem;
  return {{"content", std::move(content)}, {"structuredContent", std::move(record)},
          {"isError", problem.has_value()}};
}

// For failures with no record to show: the text alone, without structured content. It is still a
// tool result and not a protocol error.
Json error_result(std::string problem) {
  return {{"content", Json::array({text_content(std::move(problem))})}, {"isError", true}};
}

// --- identity --------------------------------------------------------------

// Who the server acts for, and how that was found.
struct Identity {
  WhoamiOutcome who;
  // Words for the reader of the whoami tool; no code here branches on them.
  std::string found_by;
};

// The perch of --id, else the one that MOX names, else (find_held_perch) the
// one held above the server. With --id, liveness still comes from LIVE, as
// whoami() has it.
std::expected<Identity, std::string> identity(const Home& home, const McpOptions& options) {
  // What counts is whether LIVE is found, not what it holds.
  const bool live = platform::get_env("LIVE").has_value();
  // A configured id ends the search: neither whoami() nor the processes above are asked.
  if (options.perch_id) return Identity{{*options.perch_id, live}, "the server's --id or MOX"};
  auto me = whoami();
  // Without find_held_perch the answer of whoami() is final, be it an id or an error. With it, an
  // error leads on to the search below, while an id still wins over a held perch.
  if (me || !options.find_held_perch) {
    if (!me) return std::unexpected(me.error());
    return Identity{*me, "MOX"};
  }
  if (auto held = perch_held_above(home, platform::current_process_id())) {
    return Identity{{held->id, live}, "the perch that process " + std::to_string(held->holder) +
                                          " (the agent host) holds"};
  }
  // Reached only when whoami() failed, so me.error() exists; the text names both ways that were
  // tried.
  return std::unexpected(me.error() + ", and no process above this server holds a perch");
}

// Absent and null both give the fallback, matching arguments_problem, which lets an optional null
// pass. A value of another type would make get() throw, but the check before the handler has
// refused it by then.
std::string text_arg(const Json& arguments, std::string_view name, std::string fallback = {}) {
  auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return fallback;
  return it->get<std::string>();
}

// Absent and null read as false, so a flag must be named so that false is its default behaviour.
bool flag_arg(const Json& arguments, std::string_view name) {
  auto it = arguments.find(name);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// The value needs no range check here, as argument_problem has held it to the table's bounds. The
// fallback goes through unchecked, so a caller must pass one that fits.
std::int64_t count_arg(const Json& arguments, std::string_view name, std::int64_t fallback) {
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number_integer()) return fallback;
  return it->get<std::int64_t>();
}

// --- the tools -------------------------------------------------------------

// The reply-to id goes on the first line of the framed text, so it must be a
// perch id (or empty, for none): the server's own perch when not given.
std::expected<std::string, std::string> sender(const Json& arguments, const Home& home, const McpOptions& options) {
  auto given = arguments.find("from");
  // An empty string counts as given: it asks for no sender, and the server's own perch does not
  // take its place. Null, like an absent argument, does fall back to that perch.
  if (given != arguments.end() && !given->is_null()) return given->get<std::string>();
  auto me = identity(home, options);
  // Having no perch is no obstacle to sending: the message goes out without a reply-to id. The
  // inbox and sent tools, which cannot work without a perch, report an error in the same case.
  if (!me) return std::string();
  // An id found by identity() has not been through argument_problem as a `from` argument has, so
  // it is checked here before it can reach the reply-to line.
  if (!is_valid_sender(me->who.mox_id)) {
    return std::unexpected("The sender \"" + me->who.mox_id + "\" is not a valid perch id; nothing was sent.");
  }
  return me->who.mox_id;
}

Json run_broadcast(const Home& home, const ToEveryone& to, const std::string& from, const std::string& body) {
  // Answered before anyone is looked up. For a single target the same case comes back from the
  // send as SendStatus::EmptyMessage.
  if (trim_unicode_whitespace(body).empty()) {
    return error_result("The message is empty or only white space; nothing was sent.");
  }
  auto outcome = broadcast_to(home, to, from, body);
  auto record = to_json_value(outcome);
  // Tested before reached_everyone, so that an empty list of targets gets a message of its own.
  if (outcome.targets.empty()) return record_result(record, "No other perch is online; nothing was sent.");
  if (!reached_everyone(outcome)) {
    // Marked as a failure although some perches may have the message. The record goes along so
    // that the model can see which ones missed it, instead of repeating the broadcast to all.
    return record_result(record, "The message did not reach every perch; see the results for each target.");
  }
  return record_result(record);
}

Json run_send(const Json& arguments, const Home& home, const McpOptions& options) {
  auto target = text_arg(arguments, "target");
  auto body = text_arg(arguments, "message");
  auto from = sender(arguments, home, options);
  if (!from) return error_result(from.error());
  // Tested before the route is known, so that one limit holds for a local perch, a remote one and
  // a broadcast. Any other answer of check_outgoing is passed over here; an empty message is dealt
  // with further on.
  if (check_outgoing(*from, body) == OutgoingProblem::TooLong) {
    return error_result("The message is too long (the limit is 16 MiB); nothing was sent.");
  }
  const auto route = route_of(home, target);
  // A broadcast branches off here, with its own checks and its own form of record.
  if (auto* everyone = std::get_if<ToEveryone>(&route)) return run_broadcast(home, *everyone, *from, body);
  auto* remote = std::get_if<RemoteAddress>(&route);
  // Of use to send_remote_message alone; a send to a perch on this machine does not receive it.
  const auto unserved = flag_arg(arguments, "queue_anyway") ? UnservedMachine::Queue : UnservedMachine::Refuse;
  const auto reply_to = text_arg(arguments, "reply_to");
  std::expected<SentMessage, std::string> outcome;
  if (remote) {
    outcome = send_remote_message(home, *remote, *from, body, unserved, reply_to);
  } else {
    // The two other kinds of route are ruled out above. std::get throws when the variant holds
    // something else, so a new kind of route needs its own branch before this one.
    outcome = send_message(home, std::get<ToPerch>(route).id, *from, body, reply_to);
  }
  if (!outcome) return error_result(outcome.error());
  auto record = to_json_value(outcome->outcome);
  // Left out when there is none, so that a client does not take an empty string for an id it could
  // pass as reply_to.
  if (!outcome->message_id.empty()) record["message_id"] = outcome->message_id;
  // NoPerch and EmptyMessage keep their record but are marked as failures. Queued is as much a
  // success as Sent; the two differ in the record's status, not in isError.
  switch (outcome->outcome.status) {
    case SendStatus::NoPerch:
      return record_result(record, "There is no perch named \"" + target + "\"; the message was not sent.");
    case SendStatus::EmptyMessage:
      return record_result(record, "The message is empty or only white space; nothing was sent.");
    case SendStatus::Sent:
    case SendStatus::Queued:
      break;
  }
  return record_result(record);
}

// The messages for the answer. Taken ones are held by the server until the
// answer is written, or, with no server to hold them, marked delivered now.
std::expected<InboxBatch, SpoolError> inbox_messages(const Home& home, const std::string& id, const Json& arguments,
                                                     const McpOptions& options) {
  // The cast cannot wrap a negative number, since the table holds `limit` to 1 to 1000. The count
  // and the size bound are passed together, so that many short messages and a few long ones are
  // both kept in check.
  const InboxLimits limits{static_cast<std::size_t>(count_arg(arguments, "limit", kDefaultInboxLimit)),
                           kInboxTextBytes};
  const auto wait = std::chrono::seconds(count_arg(arguments, "wait_seconds", 0));
  // Peeking ends here: there is no take, so nothing to commit and nothing to hold.
  if (flag_arg(arguments, "peek")) return peek_inbox_within(home, id, limits, wait, options.input_ended);
  auto take = take_inbox_within(home, id, limits, wait, options.input_ended);
  if (!take) return std::unexpected(take.error());
  // Built while the take still owns its messages: push_back below moves the take away, and reading
  // from it after that would be reading a moved-from object.
  InboxBatch batch{take->messages(), take->remaining()};
  if (options.held_takes != nullptr) {
    options.held_takes->push_back(std::move(*take));
  } else if (auto done = take->commit(kShownByMcp); !done) {
    // With nobody holding the take, a failed commit is answered with the error in place of the
    // batch.
    return std::unexpected(done.error());
  }
  return batch;
}

Json run_inbox(const Json& arguments, const Home& home, const McpOptions& options) {
  auto me = identity(home, options);
  if (!me) return error_result("The inbox belongs to a perch, and this server has none: " + me.error() +
                               " (start the server with --id ID, or set MOX).");
  const auto& id = me->who.mox_id;
  // An id from --id or MOX has not been checked on the way here, so one that is no plain name is
  // refused before any spool is opened.
  if (!is_valid_perch_id(id)) return error_result("\"" + id + "\" is not a valid perch id.");
  auto batch = inbox_messages(home, id, arguments, options);
  if (!batch) return error_result("The inbox of " + id + " could not be read: " + batch.error().message);
  auto record = inbox_json_value(id, batch->messages);
  // Only when some were left out: they stay pending for the next call.
  if (batch->remaining > 0) record["remaining"] = batch->remaining;
  // The host may show the model this record alone, so it says itself whose
  // words these are and how to answer.
  if (!batch->messages.empty()) record["note"] = kInboxNote;
  // With 25 short messages waiting and the default limit of 20, the record gets "remaining": 5 and
  // this hint.
  if (batch->remaining > 0) record["more"] = "Call inbox again for the remaining messages.";
  return record_result(std::move(record));
}

// The perch is always the server's own: the schema has no argument to name another, and
// arguments_problem refuses one that is not in the schema.
Json run_sent(const Json& arguments, const Home& home, const McpOptions& options) {
  auto me = identity(home, options);
  if (!me) return error_result("The sent messages belong to a perch, and this server has none: " + me.error() +
                               " (start the server with --id ID, or set MOX).");
  const auto limit = static_cast<std::size_t>(count_arg(arguments, "limit", kDefaultReceipts));
  auto receipts = sent_receipts(home, me->who.mox_id, limit);
  if (!receipts) return error_result("The sent messages could not be read: " + receipts.error());
  return record_result(receipts_json_value(me->who.mox_id, *receipts));
}

// Needs no identity, so it also works on a server without a perch.
Json run_thread(const Json& arguments, const Home& home, const McpOptions&) {
  const auto id = text_arg(arguments, "message_id");
  auto messages = conversation(home, id);
  if (!messages) return error_result(messages.error());
  auto record = thread_json_value(id, *messages);
  // An empty conversation is not an error of conversation(), but it is marked as a failure here,
  // since any message that was found would at least list itself. The record stays attached.
  if (messages->empty()) return record_result(std::move(record), "No spool on this machine holds message " + id + ".");
  return record_result(std::move(record));
}

// Each flag is false when absent. No perch of the server's own is needed, so an agent can list the
// others before it has joined.
Json run_list(const Json& arguments, const Home& home, const McpOptions&) {
  return record_result(to_json_value(list(home, flag_arg(arguments, "online_only"), flag_arg(arguments, "live_only"),
                                          flag_arg(arguments, "include_psyches"))));
}

// Having no perch is reported as an error with the ways to get one, since this is the tool a model
// turns to when it does not know its id.
Json run_whoami(const Json&, const Home& home, const McpOptions& options) {
  auto me = identity(home, options);
  if (!me) {
    return error_result("This server has no perch: " + me.error() +
                        " (start the server with --id ID, or set MOX; `mox join ID` makes a perch).");
  }
  auto record = to_json_value(me->who);
  record["found_by"] = me->found_by;
  return record_result(std::move(record));
}

// Repairs happen only when `fix` is given as true. The result is not marked as a failure whatever
// the checks find; the findings are in the record.
Json run_doctor(const Json& arguments, const Home& home, const McpOptions&) {
  return record_result(to_json_value(doctor(home, flag_arg(arguments, "fix"))));
}

// The table is built on the first call and lives until the process ends, so pointers into it stay
// valid. Its order is the order in which clients see the tools. `read_only` holds for a tool as a
// whole, not for one call: inbox and doctor are false because they can change something, even
// though a peek, or a run without fix, asks for no change.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = {
      {"send", "Send a message",
       "Send a short text message to another agent's perch, or to every online perch with target "
       "\"*\". Perch ids come from the list tool (or from the other agent); your own is whoami's. "
       "A listening agent receives the message at once over TCP; otherwise it waits in the target's "
       "spool until read. The result's status is \"sent\" when the target was online and \"queued\" "
       "when it was not; a broadcast lists the outcome for each target. With a relay between machines, "
       "\"ID@MACHINE\" reaches a perch on another machine and \"*@*\" every online perch of every machine.",
       {{"target", ArgKind::PerchId, true,
         "The id of the perch to receive the message (see list), or \"*\" for every online perch but yours."},
        {"message", ArgKind::Text, true, "The message text; leading and trailing white space is trimmed."},
        {"from", ArgKind::Sender, false,
         "The sender's perch id, for replies. Defaults to this server's own perch; empty for none."},
        {"reply_to", ArgKind::MessageId, false,
         "The message_id of the message this one answers (as inbox shows it), so that the other agent "
         "sees what it answers and the thread tool can follow the conversation."},
        {"queue_anyway", ArgKind::Flag, false,
         "For ID@MACHINE: queue the message even when no relay serves that machine now (it waits unseen "
         "until one does)."}},
       false, run_send},
      {"inbox", "Read your messages",
       "Take the messages waiting for this agent's perch, oldest first, and mark them delivered, "
       "so that each is returned once. With wait_seconds, when none is waiting, wait up to that "
       "long for the first to arrive (and return as soon as it does) instead of calling again and "
       "again. At most limit messages and about 64 KiB of text come back at a time; the others "
       "stay pending, and \"remaining\" says how many. With peek they all stay pending.",
       {{"peek", ArgKind::Flag, false, "Leave the messages pending instead of marking them delivered."},
        {"wait_seconds", ArgKind::Count, false,
         "When no message is waiting, wait up to this many seconds (0 to 300; default 0, no wait) for one.", 0,
         kMaxMailWait.count()},
        {"limit", ArgKind::Count, false, "The most messages to return (default 20).", 1, 1000}},
       false, run_inbox},
      {"sent", "What became of your messages",
       "The messages this agent's perch sent, newest first, each with its message_id, target and state: "
       "\"queued\" or \"sent\" (the send's outcome), \"stored\" (on another machine), \"shown\" (written to "
       "the other agent's model: when, and by which view), or \"answered\" (a message names it as what it "
       "answers). A state is reported only once it is true.",
       {{"limit", ArgKind::Count, false, "The most messages to return (default 20).", 1, 1000}},
       true, run_sent},
      {"thread", "Read a conversation",
       "The conversation that a message belongs to, oldest first: what it answers and what answers it, "
       "from the spools of the perches on this machine, each message with its sender, target and ids.",
       {{"message_id", ArgKind::MessageId, true, "The message_id of any message of the conversation."}},
       true, run_thread},
      {"list", "List perches",
       "List the perches (agents) on this machine: the online ones and the offline ones, with "
       "their state and the number of messages pending for each. Their ids are the targets of send.",
       {{"online_only", ArgKind::Flag, false, "Only perches that are online."},
        {"live_only", ArgKind::Flag, false, "Only perches whose record says the state live."},
        {"include_psyches", ArgKind::Flag, false, "Also perches in the state psyche."}},
       true, run_list},
      {"whoami", "Who am I",
       "This agent's own perch id (the one this server holds, from its --id or MOX, else the one its "
       "agent host holds), whether it runs live, and how the perch was found. Other agents send to this id.",
       {}, true, run_whoami},
      {"doctor", "Check the installation",
       "Run the health checks over the home directory, the environment, the perches, the "
       "registry, the wrapper pid files, the spools and the tracked repository. With fix, stale "
       "markers, registry entries, pid files and worktrees are also repaired.",
       {{"fix", ArgKind::Flag, false, "Repair what is found stale."}},
       false, run_doctor},
  };
  return table;
}

// --- schemas and checking ----------------------------------------------------

std::string_view json_type(ArgKind kind) {
  switch (kind) {
    case ArgKind::Flag: return "boolean";
    case ArgKind::Count: return "integer";
    // Text, PerchId, Sender and MessageId all look like plain strings in the schema. Their
    // stricter rules are applied in argument_problem, so a client learns of them from the
    // descriptions or from an error.
    default: return "string";
  }
}

Json input_schema(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& arg : tool.args) {
    properties[arg.name] = {{"type", json_type(arg.kind)}, {"description", arg.description}};
    if (arg.kind == ArgKind::Count) {
      // Published only for a Count; for the other kinds both bounds are 0 and would mean nothing.
      properties[arg.name]["minimum"] = arg.minimum;
      properties[arg.name]["maximum"] = arg.maximum;
    }
    if (arg.required) required.push_back(arg.name);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no argument is required, as for whoami or list.
  if (!required.empty()) schema["required"] = std::move(required);
  // Tells the client what arguments_problem enforces: an unknown name is refused, not ignored.
  schema["additionalProperties"] = false;
  return schema;
}

// Why `value` does not fit `arg`, or nothing when it does.
std::optional<std::string> argument_problem(const Tool& tool, const ToolArg& arg, const Json& value) {
  // Starts in lower case because call_mcp_tool turns the finished problem into a sentence and
  // capitalizes it.
  auto where = "the argument \"" + std::string(arg.name) + "\" of " + std::string(tool.name);
  if (arg.kind == ArgKind::Flag) {
    if (!value.is_boolean()) return where + " must be a boolean";
    return std::nullopt;
  }
  if (arg.kind == ArgKind::Count) {
    const auto range = std::to_string(arg.minimum) + " to " + std::to_string(arg.maximum);
    if (!value.is_number_integer()) return where + " must be a whole number from " + range;
    // The parser stores a number without a minus sign as unsigned. Read as a signed value,
    // 18446744073709551615 would turn into -1, so each form is compared in its own type. The casts
    // of the bounds rely on their not being negative: a minimum of -1 would become the largest
    // unsigned value and shut out every unsigned number.
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(arg.maximum) &&
                                                           value.get<std::uint64_t>() >= static_cast<std::uint64_t>(arg.minimum)
                                                     : value.get<std::int64_t>() >= arg.minimum && value.get<std::int64_t>() <= arg.maximum;
    if (!in_range) return where + " must be a whole number from " + range;
    return std::nullopt;
  }
  if (!value.is_string()) return where + " must be a string";
  // A Text passes all the tests below, so any string will do for it; whether a message is empty or
  // too long is judged when it is sent.
  const auto& text = value.get_ref<const std::string&>();
  if (arg.kind == ArgKind::PerchId && !is_addressable_target(text)) {
    return where + " must be a perch id (or \"*\", for every online perch): " + std::string(kCreatablePerchIdRule);
  }
  // An empty string is no message id. A client with nothing to answer has to leave reply_to out or
  // give null.
  if (arg.kind == ArgKind::MessageId && !is_message_id(text)) {
    return where + " must be a message id (1 to 64 letters, digits, - or _)";
  }
  // Empty is let through on purpose here, as it is how a caller asks for no sender.
  if (arg.kind == ArgKind::Sender && !text.empty() && !is_creatable_perch_id(text)) {
    return where + " must be a perch id (or empty, for no sender): " + std::string(kCreatablePerchIdRule);
  }
  return std::nullopt;
}

// Checks `arguments` against the tool's schema. An optional argument given
// as null counts as absent.
std::optional<std::string> arguments_problem(const Tool& tool, const Json& arguments) {
  if (!arguments.is_object()) return "the arguments of " + std::string(tool.name) + " must be an object";
  for (const auto& [key, value] : arguments.items()) {
    auto arg = std::find_if(tool.args.begin(), tool.args.end(), [&](const ToolArg& a) { return a.name == key; });
    // Refused rather than skipped, so that a misspelt optional argument is reported: with
    // "wait_second" the inbox would otherwise return at once, and nobody would learn why.
    if (arg == tool.args.end()) return "the tool " + std::string(tool.name) + " has no argument \"" + key + "\"";
    // A required argument given as null goes on to argument_problem, which refuses it for its
    // type: a null target "must be a string".
    if (value.is_null() && !arg->required) continue;
    if (auto problem = argument_problem(tool, *arg, value)) return problem;
  }
  // Looked at last, so a misspelt required argument is reported as unknown before it is missed
  // under its right name.
  for (const auto& arg : tool.args) {
    if (arg.required && !arguments.contains(arg.name)) {
      return "the tool " + std::string(tool.name) + " needs the argument \"" + std::string(arg.name) + "\"";
    }
  }
  return std::nullopt;
}

// Names must match exactly, case included. The pointer refers into the static table and does not
// expire.
const Tool* find_tool(std::string_view name) {
  for (const auto& tool : tools()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace

Json mcp_tool_list() {
  Json list = Json::array();
  for (const auto& tool : tools()) {
    Json entry = {{"name", tool.name}, {"title", tool.title}, {"description", tool.description},
                  {"inputSchema", input_schema(tool)}};
    // Other tools get no annotation at all, instead of one that says false.
    if (tool.read_only) entry["annotations"] = {{"readOnlyHint", true}};
    list.push_back(std::move(entry));
  }
  return list;
}

// Only an unknown tool comes back as the error value, which the server answers as invalid params.
// Bad arguments, a failed command and a FatalError all become tool results with isError set.
std::expected<Json, std::string> call_mcp_tool(std::string_view name, const Json& arguments, const Home& home,
                                                const McpOptions& options) {
  const Tool* tool = find_tool(name);
  if (tool == nullptr) return std::unexpected("Unknown tool: " + std::string(name));
  // A call without arguments is treated as one with an empty object, so tools without required
  // arguments can be called that way, and the others name the argument they miss.
  const Json given = arguments.is_null() ? Json::object() : arguments;
  // Told as a tool result, which the host shows to the model, so that it can
  // call again with better arguments; a protocol error it would never see.
  if (auto problem = arguments_problem(*tool, given)) {
    auto sentence = *problem;
    // The problem is not empty, as each one begins with "the", so front() is valid. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
    return error_result(sentence + "; nothing was done. Call " + std::string(tool->name) +
                        " again with arguments that fit its input schema.");
  }
  try {
    // Other exceptions are not caught here and pass to the caller; in the server, dispatch_guarded
    // answers those derived from std::exception as internal errors.
    return tool->run(given, home, options);
  } catch (const FatalError& e) {
    return error_result(e.what());
  }
}

}  // namespace mox
