// What the mox command prints: the human forms of every result in one place,
// the JSON lines, and the one-line error reports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/doctor/doctor.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/messaging/listen.hpp"
#include "commands/messaging/message_text.hpp"
#include "commands/messaging/receipts.hpp"
#include "commands/messaging/send.hpp"
#include "commands/messaging/thread.hpp"
#include "commands/outcomes.hpp"
#include "commands/relay/roster.hpp"

namespace mox::cli {

// Exit statuses of the command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // an error, or a result that is a failure
inline constexpr int kExitUsage = 2;

// Prints `json` and a newline to standard output and returns kExitSuccess, or
// reports the error and returns kExitFailure.
int print_json(const std::expected<std::string, std::string>& json);

// Prints a human line: to standard output for a success (returns
// kExitSuccess), else after "mox <command>: " to standard error (returns
// kExitFailure).
int print_human(std::string_view command, std::string_view line, bool success);

// One line on standard error: "mox: <text>" or "mox <command>: <text>". Line
// breaks and other control characters in `text` are shown escaped. Returns
// kExitFailure.
int report_error(std::string_view command, std::string_view text);

// Reports that `id`, given as `what` ("the id", "--from" ...), breaks the rule
// of is_creatable_perch_id(), naming the rule. Returns kExitUsage.
int refuse_perch_id(std::string_view command, std::string_view what, std::string_view id);

// "queued for ID (offline)": when the perch's agent was last seen (seconds
// since 1970) an hour or more ago, the line says when.
// A message that went ends with its id: "sent to ID, id MESSAGE-ID".
std::string human_send(const SendOutcome& outcome, std::optional<std::int64_t> last_seen = std::nullopt,
                       std::string_view message_id = {});
// The send's record with the message's id: the fields of the outcome's JSON
// form, then "message_id" when a message went.
std::string sent_json(const SentMessage& sent);
// One line per message: its id, target, state and times, first words.
std::string human_receipts(std::string_view id, const std::vector<Receipt>& receipts);
// One human_message per message, with its target.
std::string human_thread(const std::vector<ThreadMessage>& messages);
// One human_send line per target; "not delivered to ID: <error>" for a loss.
std::string human_broadcast(const BroadcastOutcome& outcome);
std::string human_list(const ListOutcome& outcome);
std::string human_stop(const StopOutcome& outcome);
// One line per check; a check's hint (what --fix would do, see
// DoctorReport) follows its detail in parentheses.
std::string human_doctor(const DoctorReport& report);
std::string human_whoami(const WhoamiOutcome& outcome);
// "left ID; N messages wait for its next join".
std::string human_leave(std::string_view id, std::int64_t pending);

// One row per remote perch (a machine without online perches shows "-").
std::string human_machines(const std::vector<MachineRoster>& rosters);
// {"machines":[{"machine":..,"perches":[{"id":..,"state":..,"live":..,"pending":..}]}]}
std::string machines_json(const std::vector<MachineRoster>& rosters);

// {"from":..,"body":..,"received_at":..,"sender_verified":..,"message_id":..},
// with "reply_to" and "re" for a reply, one line per message heard.
std::string received_json(const InboxMessage& message);

}  // namespace mox::cli
