// list, stop and doctor: the commands that look after the perches.
#include <memory>
#include <optional>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/perches/list.hpp"
#include "commands/perches/stop.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

// CLI11 writes straight into these fields through the pointers add_list binds, and run_list reads
// them after the parse. A flag that is not given keeps its false.
struct ListArgs {
  bool online = false;
  bool live = false;
  bool psyches = false;
  bool machines = false;
  bool json = false;
};

// id stays empty when no ID is typed, which is how run_stop tells "no target" from a target.
struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
  bool json = false;
};

struct DoctorArgs {
  bool fix = false;
  bool json = false;
};

int run_list(const ListArgs& args) {
  // Answered before the local home is resolved, since the roster comes from the relays. The
  // online, live and psyches flags have no effect on this path.
  if (args.machines) return run_list_machines(args.json);
  const auto home = Home::resolve();
  auto outcome = list(home, args.online, args.live, args.psyches);
  if (args.json) return print_json(to_json(outcome));
  return print_human("list", human_list(outcome), true);
}

// Either an ID or --all must be given; the parser accepts neither, so the demand is made here. The
// result of stop() decides the exit status, while the notes it fills in are only told to the user.
int run_stop(const StopArgs& args) {
  // Refused before the home is resolved, which would create it.
  if (!args.id && !args.all) return report_error("stop", std::string(kStopNeedsTarget));
  // A view into args.id, which outlives the call to stop().
  std::optional<std::string_view> id;
  if (args.id) id = *args.id;
  StopNotes notes;
  auto outcome = stop(Home::resolve(), id, args.all, &notes);
  if (!outcome) return report_error("stop", outcome.error());
  // Not failures of the command: the perch is stopped all the same.
  for (const auto& s : notes.spared) {
    // The return value is dropped on purpose: a note must not turn a successful stop into a
    // failing exit status.
    report_error("stop", "left process " + std::to_string(s.pid) + " of perch " + s.perch + " alone: " + s.reason);
  }
  for (const auto& kept : notes.kept_mail) {
    report_error("stop", "kept the spool of " + kept.perch + ": " + std::to_string(kept.pending) +
                             (kept.pending == 1 ? " message waits" : " messages wait") + " for its next join");
  }
  if (args.json) return print_json(to_json(*outcome));
  return print_human("stop", human_stop(*outcome), true);
}

// The report is the output whatever it finds; a failed check only sets the
// exit status. A home of another user's is reported, never repaired.
int run_doctor(const DoctorArgs& args) {
  // --fix resolves the home with Refuse, a plain run with Inspect, so the choice is made before
  // any check runs.
  auto report = doctor_report(Home::resolve(args.fix ? OtherUsersHome::Refuse : OtherUsersHome::Inspect), args.fix);
  // JSON gets the outcome alone; the fix hints live beside it in the report and reach only the
  // human text.
  const int printed = args.json ? print_json(to_json(report.outcome))
                                : print_human("doctor", human_doctor(report), true);
  // Warnings do not count: 3 warnings and 0 failures exit with success, 1 failure does not. A
  // report that could not be printed fails as well.
  return printed == kExitSuccess && report.outcome.fail_count == 0 ? kExitSuccess : kExitFailure;
}
}  // namespace

void add_list(CLI::App& app, Action& chosen) {
  // Shared because the parser fills the struct after this function has returned; the copy handed
  // to choose() goes on to run_list.
  auto list_args = std::make_shared<ListArgs>();
  auto* list = app.add_subcommand("list", "List the perches, online first, with their states "
                                          "and pending messages.");
  list->add_flag("--online", list_args->online, "Only the perches that are online");
  list->add_flag("--live", list_args->live, "Only the perches whose record says live");
  list->add_flag("--psyches", list_args->psyches, "Include psyche perches");
  list->add_flag("--machines", list_args->machines,
                 "Every machine's online perches, from the relays' roster (needs MOX_NATS_URL)");
  list->add_flag("--json", list_args->json, "Print the result as JSON");
  choose(list, chosen, list_args, run_list);
}

void add_stop(CLI::App& app, Action& chosen) {
  auto stop_args = std::make_shared<StopArgs>();
  auto* stop = app.add_subcommand("stop", "Stop the process of a perch (or of all perches) and "
                                          "reset or remove its directory.");
  // Not marked as required, because --all stands in for it.
  stop->add_option("ID", stop_args->id, "The perch to stop");
  stop->add_flag("--all", stop_args->all, "Stop every perch (ID is then ignored)");
  stop->add_flag("--json", stop_args->json, "Print the result as JSON");
  choose(stop, chosen, stop_args, run_stop);
}

void add_doctor(CLI::App& app, Action& chosen) {
  auto doctor_args = std::make_shared<DoctorArgs>();
  auto* doctor = app.add_subcommand("doctor", "Check the home, the environment, the perches, "
                                              "the registry, the spools and the tracked repository.");
  doctor->add_flag("--fix", doctor_args->fix, "Repair what is found stale");
  doctor->add_flag("--json", doctor_args->json, "Print the report as JSON");
  choose(doctor, chosen, doctor_args, run_doctor);
}

}  // namespace mox::cli
