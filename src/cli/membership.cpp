// join and leave: an agent takes a perch for its lifetime, and gives it up.
#include <iostream>
#include <memory>
#include <optional>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "commands/perches/join.hpp"
#include "commands/perches/whoami.hpp"
#include "commands/outcomes_json.hpp"
#include "platform/process.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"
#include "stores/spool.hpp"

namespace mox::cli {
namespace {

// Ties a perch to the agent's process rather than to this command, which ends at once. Both
// commands find that process with agent_process_id, though join also accepts one by --pid. What
// join prints sets MOX in the calling shell, and leave falls back on that variable when no id is
// given.
struct JoinArgs {
  std::string id;
  std::optional<std::uint32_t> pid;
  bool json = false;
};

struct LeaveArgs {
  std::optional<std::string> id;
  bool json = false;
};

int run_join(const JoinArgs& args) {
  if (!is_creatable_perch_id(args.id)) return refuse_perch_id("join", "the id", args.id);
  const auto pid = args.pid.value_or(agent_process_id());
  // Checked before the claim, so that the perch is not taken for a process that has already ended.
  if (!platform::is_process_alive(pid)) return report_error("join", "process " + std::to_string(pid) + " is not running");
  // Only a process named by --pid goes through this further check; one found by agent_process_id
  // skips it.
  if (args.pid) {
    if (auto problem = named_agent_problem(Home::resolve(), args.id, pid)) return report_error("join", *problem);
  }
  auto claim = join(Home::resolve(), args.id, pid);
  if (!claim) return report_error("join", claim.error());
  if (args.json) {
    // Works on a copy of the record and drops one final newline, so print_json gets the bare JSON
    // text.
    auto record = claim->record;
    if (record.ends_with('\n')) record.pop_back();
    return print_json(record);
  }
  // A line for `eval "$(mox join ID)"`, so the commands that follow act for ID.
  std::cout << "export MOX=" << shell_word(args.id) << "\n" << std::flush;
  // Tested after the flush, so a failed write gives a failing status instead of a shell that
  // silently lacks MOX.
  return std::cout ? kExitSuccess : kExitFailure;
}

int run_leave(const LeaveArgs& args) {
  const auto id = caller_perch(args.id);
  if (!id) return report_error("leave", "which perch? Name it, or set MOX");
  const auto home = Home::resolve();
  auto left = leave(home, *id, agent_process_id());
  if (!left) return report_error("leave", left.error());
  // Counted once the perch has been given up, so a count that fails is shown as 0 and does not
  // turn a finished leave into an error.
  const auto pending = count_pending(*home.perch(*id), PerchDir::MustExist).value_or(0);
  if (args.json) {
    // `online` can be a constant because this point is reached only after leave has succeeded.
    return print_json(dump_compact({{"id", *id}, {"online", false}, {"pending", pending}}));
  }
  return print_human("leave", human_leave(*id, pending), true);
}

}  // namespace

void add_join(CLI::App& app, Action& chosen) {
  auto join_args = std::make_shared<JoinArgs>();
  auto* join = app.add_subcommand(
      "join",
      "Make or take a perch for the running agent: write its record and ready marker, then print "
      "`export MOX=ID` for the shell to evaluate. A perch held by another live process is refused.");
  join->add_option("ID", join_args->id, "The perch id to take")->required();
  // Kept as an optional so that run_join can tell a given process id from the default, which
  // decides whether named_agent_problem is asked.
  join->add_option("--pid", join_args->pid,
                   "The agent's process id (default: the nearest ancestor that outlives this "
                   "command, passing over shells that only run it)");
  join->add_flag("--json", join_args->json, "Print the perch's record instead");
  choose(join, chosen, join_args, run_join);
}

void add_leave(CLI::App& app, Action& chosen) {
  auto leave_args = std::make_shared<LeaveArgs>();
  auto* leave = app.add_subcommand("leave", "Give a perch up: it goes offline, and its pending "
                                            "messages wait for the next join.");
  // Not required, unlike join's ID: run_leave itself reports the case where neither the argument
  // nor MOX names a perch.
  leave->add_option("ID", leave_args->id, "The perch to leave (default: $MOX)");
  leave->add_flag("--json", leave_args->json, "Print the result as JSON");
  choose(leave, chosen, leave_args, run_leave);
}

}  // namespace mox::cli
