/*
 * Turns the results of commands into text and puts that text on the standard streams. The human
 * and JSON builders only return strings; print_json, print_human and report_error write and flush
 * them and give back the exit status. Lists are gathered as rows of cells, under a header row for
 * most of them, and handed to table() at the end, because a column's width is known only once
 * every row has been seen. The JSON builders keep raw values, while the human ones escape perch
 * ids with display_text() as they go.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <iostream>

#include <utf8.h>

#include "base/clock.hpp"
#include "base/iso_time.hpp"
#include "base/utf8.hpp"
#include "commands/outcomes_json.hpp"
#include "stores/perch_paths.hpp"

namespace mox::cli {
namespace {

using Json = nlohmann::ordered_json;

// Code points, as a stand-in for the columns a text takes on a terminal.
std::size_t width(std::string_view text) {
  // Counting bytes instead would give "é" two columns and pad its cell one space short.
  // utf8::distance throws on invalid UTF-8, so a cell must be valid text before it gets here.
  return static_cast<std::size_t>(utf8::distance(text.begin(), text.end()));
}

std::string pad(std::string text, std::size_t to) {
  const auto w = width(text);
  // The test also keeps the unsigned `to - w` from wrapping round to a huge count when the text is
  // already wider.
  if (w < to) text.append(to - w, ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t to) {
  const auto w = width(text);
  // Spaces go in front so that the digits of numbers line up: "7" padded to 3 becomes two spaces
  // and "7".
  if (w < to) text.insert(0, to - w, ' ');
  return text;
}

// Rows of cells as columns two spaces apart; the last column is not padded
// unless `right_align_last`.
std::string table(const std::vector<std::vector<std::string>>& rows, bool right_align_last) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: this only ever grows the list, and a new column starts at width
    // 0.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Last is judged by each row's own length, so a shorter row ends at its own final cell.
      const bool last = i + 1 == row.size();
      if (i > 0) line += "  ";
      if (!last) {
        line += pad(row[i], widths[i]);
      } else {
        line += right_align_last ? pad_left(row[i], widths[i]) : row[i];
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    // Testing the text so far, rather than an index, keeps the result from starting with a
    // separator.
    if (!out.empty()) out += separator;
    out += display_text(item);
  }
  return out;
}

// "3 days ago", "5 hours ago".
std::string time_ago(std::int64_t seconds) {
  constexpr std::int64_t kHour = 60 * 60;
  constexpr std::int64_t kDay = 24 * kHour;
  const bool in_days = seconds >= kDay;
  // Division rounds down: 7199 seconds is "1 hour ago" and 90000 is "1 day ago". Less than an hour
  // would read "0 hours ago", which offline_note() prevents by calling this only from 3600 seconds
  // up.
  const auto count = in_days ? seconds / kDay : seconds / kHour;
  return std::to_string(count) + (in_days ? " day" : " hour") + (count == 1 ? "" : "s") + " ago";
}

std::string offline_note(std::optional<std::int64_t> last_seen) {
  constexpr std::int64_t kLongAgo = 60 * 60;
  if (!last_seen) return "offline";
  const auto away = now_unix_seconds() - *last_seen;
  // A last-seen time in the future, as after a clock was set back, makes `away` negative and also
  // ends here as plain "offline".
  if (away < kLongAgo) return "offline";
  return "offline; last seen " + iso8601_utc(*last_seen) + ", " + time_ago(away);
}

}  // namespace

int print_json(const std::expected<std::string, std::string>& json) {
  if (!json) return report_error("", "cannot write JSON: " + json.error());
  std::cout << *json << "\n" << std::flush;
  // Success here means that there was JSON to print, not that the result it describes is good: a
  // caller such as run_send combines this status with its own verdict.
  return kExitSuccess;
}

// `line` is written as it stands, so the caller must have escaped it and ended it with a newline;
// report_error() does both itself.
int print_human(std::string_view command, std::string_view line, bool success) {
  if (success) {
    std::cout << line << std::flush;
    return kExitSuccess;
  }
  // Flushing standard output first keeps earlier output ahead of the error when both streams go to
  // the same terminal.
  std::cout << std::flush;
  std::cerr << "mox " << command << ": " << line << std::flush;
  return kExitFailure;
}

int report_error(std::string_view command, std::string_view text) {
  std::string prefix = command.empty() ? "mox" : "mox " + std::string(command);
  std::cout << std::flush;
  std::cerr << prefix << ": " << display_text(text) << "\n" << std::flush;
  return kExitFailure;
}

int refuse_perch_id(std::string_view command, std::string_view what, std::string_view id) {
  report_error(command, std::string(what) + " \"" + std::string(id) + "\" is refused: " +
                            std::string(kCreatablePerchIdRule));
  // The status from report_error() is dropped: a refused id is a usage error (2), not a failure
  // (1).
  return kExitUsage;
}

std::string human_send(const SendOutcome& outcome, std::optional<std::int64_t> last_seen,
                       std::string_view message_id) {
  const auto target = display_text(outcome.target);
  // The suffix carries its own comma, so a message without an id leaves no stray punctuation.
  const auto id = message_id.empty() ? std::string() : ", id " + display_text(message_id);
  switch (outcome.status) {
    case SendStatus::Sent: return "sent to " + target + id + "\n";
    case SendStatus::Queued: return "queued for " + target + " (" + offline_note(last_seen) + ")" + id + "\n";
    case SendStatus::NoPerch: return "no perch named " + target + "\n";
    case SendStatus::EmptyMessage: return "the message is empty; nothing was sent\n";
  }
  // Reached only for a value outside the listed statuses; without a default case, the compiler can
  // warn when a new status is not handled.
  return "";
}

std::string sent_json(const SentMessage& sent) {
  auto record = to_json_value(sent.outcome);
  if (!sent.message_id.empty()) record["message_id"] = sent.message_id;
  return dump_compact(record);
}

std::string human_broadcast(const BroadcastOutcome& outcome) {
  std::string out;
  for (const auto& target : outcome.targets) {
    // No last-seen time is passed, so a queued target reads just "(offline)". Both branches end
    // their line with a newline.
    out += target.error ? "not delivered to " + display_text(target.outcome.target) + ": " + display_text(*target.error) + "\n"
                        : human_send(target.outcome, std::nullopt, target.message_id);
  }
  return out;
}

std::string human_receipts(std::string_view id, const std::vector<Receipt>& receipts) {
  if (receipts.empty()) return "no messages sent by " + display_text(id) + "\n";
  constexpr std::size_t kWords = 6;
  std::vector<std::vector<std::string>> rows = {{"ID", "TO", "STATE", "WHEN", "MESSAGE"}};
  for (const auto& r : receipts) {
    std::string when = r.sent.status + " " + iso8601_utc(r.sent.created_at);
    // The stored time appears only while the state is still "stored"; in other states it is left
    // out even when known. The shown and answered times below depend on no state, only on being
    // present.
    if (r.stored_at && r.state == "stored") when += ", stored " + iso8601_utc(*r.stored_at);
    if (r.shown_at) {
      when += ", shown " + iso8601_utc(*r.shown_at);
      if (!r.shown_by.empty()) when += " by " + display_text(r.shown_by);
    }
    if (r.answered_at) {
      when += ", answered " + iso8601_utc(*r.answered_at);
      if (!r.answered_by.empty()) when += " by " + display_text(r.answered_by);
      if (!r.answer_id.empty()) when += " (" + display_text(r.answer_id) + ")";
    }
    if (!r.sent.id_kept) when += " (its listener gave it an id of its own: no more is known)";
    rows.push_back({display_text(r.sent.message_id), display_text(r.sent.target), r.state, when,
                    "\"" + display_text(first_words(r.sent.body, kWords)) + "\""});
  }
  return table(rows, false);
}

std::string human_thread(const std::vector<ThreadMessage>& messages) {
  std::string out;
  for (const auto& m : messages) append_human_message(out, m.message, m.to);
  return out;
}

std::string human_list(const ListOutcome& outcome) {
  if (outcome.online.empty() && outcome.offline.empty()) return "no perches\n";
  std::vector<std::vector<std::string>> rows = {{"ID", "STATE", "STATUS", "LIVE", "PENDING"}};
  // Pointers let one loop walk both lists, online first, without copying either into the braced
  // list.
  for (const auto* perches : {&outcome.online, &outcome.offline}) {
    for (const auto& p : *perches) {
      rows.push_back({display_text(p.id), display_text(p.state), p.online ? "online" : "offline",
                      p.is_live ? "yes" : "no", std::to_string(p.pending)});
    }
  }
  return table(rows, true);
}

std::string human_stop(const StopOutcome& outcome) {
  if (outcome.mode == StopMode::Single) return "stopped " + joined(outcome.stopped, ", ") + "\n";
  if (outcome.stopped.empty()) return "no perches to stop\n";
  const auto count = outcome.stopped.size();
  return "stopped " + std::to_string(count) + (count == 1 ? " perch: " : " perches: ") +
         joined(outcome.stopped, ", ") + "\n";
}

std::string human_doctor(const DoctorReport& report) {
  const auto& outcome = report.outcome;
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
    const auto& check = outcome.checks[i];
    auto detail = display_text(check.detail);
    // Hints match checks by index, and the list of hints may be shorter than the list of checks,
    // hence the bounds test.
    if (i < report.fix_hints.size() && !report.fix_hints[i].empty()) detail += " (" + report.fix_hints[i] + ")";
    rows.push_back({display_text(check.status), display_text(check.name), std::move(detail)});
  }
  return table(rows, false) + std::to_string(outcome.pass_count) + " pass, " +
         std::to_string(outcome.warn_count) + " warn, " + std::to_string(outcome.fail_count) +
         " fail\n";
}

std::string human_whoami(const WhoamiOutcome& outcome) {
  return display_text(outcome.mox_id) + (outcome.is_live ? " (live)" : "") + "\n";
}

std::string human_leave(std::string_view id, std::int64_t pending) {
  const auto count = pending == 1 ? std::string("1 message waits") : std::to_string(pending) + " messages wait";
  return "left " + display_text(id) + "; " + count + " for its next join\n";
}

std::string human_machines(const std::vector<MachineRoster>& rosters) {
  if (rosters.empty()) return "no machines on the roster\n";
  std::vector<std::vector<std::string>> rows = {{"MACHINE", "ID", "STATE", "LIVE", "PENDING"}};
  for (const auto& roster : rosters) {
    // The row of dashes keeps a machine without perches visible, as the inner loop then adds
    // nothing for it.
    if (roster.perches.empty()) rows.push_back({roster.machine, "-", "-", "-", "-"});
    for (const auto& p : roster.perches) {
      rows.push_back({roster.machine, display_text(p.id), display_text(p.state), p.is_live ? "yes" : "no",
                      std::to_string(p.pending)});
    }
  }
  return table(rows, true);
}

std::string machines_json(const std::vector<MachineRoster>& rosters) {
  Json machines = Json::array();
  for (const auto& roster : rosters) {
    // Starting from an explicit array makes a machine without perches show "[]"; a
    // default-constructed value would print as null.
    Json perches = Json::array();
    for (const auto& p : roster.perches) {
      perches.push_back({{"id", p.id}, {"state", p.state}, {"live", p.is_live}, {"pending", p.pending}});
    }
    machines.push_back({{"machine", roster.machine}, {"perches", perches}});
  }
  return dump_compact({{"machines", machines}});
}

std::string received_json(const InboxMessage& message) {
  Json record = {{"from", message.from}, {"body", message.body}, {"received_at", message.created_at},
                 {"sender_verified", message.sender == Sender::Verified}};
  // This key is present even without an id, as null, whereas "reply_to" and "re" are left out when
  // empty, and "re" appears only beside a "reply_to".
  record["message_id"] = message.message_id.empty() ? Json() : Json(message.message_id);
  if (!message.reply_to.empty()) {
    record["reply_to"] = message.reply_to;
    if (!message.re.empty()) record["re"] = message.re;
  }
  return dump_compact(record);
}

}  // namespace mox::cli
