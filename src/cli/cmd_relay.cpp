// relay: this machine's end of the relay between machines; and the parts of
// send and list that reach other machines through it.
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "commands/relay/relay.hpp"
#include "commands/relay/remote_send.hpp"
#include "commands/relay/roster.hpp"
#include "platform/signals.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

// Runs this machine's relay until it is done or interrupted, and gives the send and list commands
// their remote halves. run_relay_command settles what can fail early (the build, the
// configuration) before it hands run_relay a test for stopping and a way to report lines.
// run_remote_send and run_list_machines share no state with it: each makes one call, then turns
// the result into JSON or plain text and an exit status.
struct RelayArgs {
  bool once = false;
  std::uint64_t roster_ttl = 60;
};

int run_relay_command(const RelayArgs& args) {
  if (!nats::available()) return report_error("relay", std::string(nats::built_without_nats()));
  const auto home = Home::resolve();
  auto config = relay_config();
  if (!config) return report_error("relay", config.error());
  // Comes before run_relay, whose stop test reads platform::interrupted(): an interrupt during the
  // start is then noted for that test.
  platform::catch_interrupts();
  // Flushed because the process now stays in run_relay, and a buffered line might not show until
  // it ends.
  if (!args.once) {
    std::cout << "relay of machine " << config->machine << " on stream " << config->stream
              << " (Ctrl+C to stop)\n"
              << std::flush;
  }
  RelayOptions options{args.once, std::chrono::seconds(args.roster_ttl)};
  // Lines reported through the callback do not alter the exit status; only an error returned by
  // run_relay does.
  auto ran = run_relay(home, *config, options, [] { return platform::interrupted(); },
                       [](std::string_view line) { report_error("relay", line); });
  if (!ran) return report_error("relay", ran.error());
  return kExitSuccess;
}

}  // namespace

int run_remote_send(const Home& home, const RemoteAddress& target, const std::string& from, const std::string& body,
                    const std::string& reply_to, bool json, UnservedMachine unserved) {
  // Two kinds of failure: no result at all is a plain error, even with `json`, while a result
  // whose status is not Queued is still printed, with a failing exit status.
  auto sent = send_remote_message(home, target, from, body, unserved, reply_to);
  if (!sent) return report_error("send", sent.error());
  const auto& outcome = sent->outcome;
  const bool success = outcome.status == SendStatus::Queued;
  // Success needs both the printing and the send to succeed: a queued message whose JSON could not
  // be written still exits with kExitFailure.
  if (json) return print_json(sent_json(*sent)) == kExitSuccess && success ? kExitSuccess : kExitFailure;
  if (!success) return print_human("send", human_send(outcome), false);
  return print_human("send", "queued for " + display_text(outcome.target) + " (handed to the relay), id " +
                                 display_text(sent->message_id) + "\n",
                     true);
}

int run_list_machines(bool json) {
  auto rosters = machines();
  if (!rosters) return report_error("list", rosters.error());
  if (json) return print_json(machines_json(*rosters));
  return print_human("list", human_machines(*rosters), true);
}

void add_relay(CLI::App& app, Action& chosen) {
  auto args = std::make_shared<RelayArgs>();
  auto* command = app.add_subcommand(
      "relay",
      "Carry messages between machines over NATS JetStream (MOX_NATS_URL): store the messages for this "
      "machine's perches and publish its roster, until interrupted");
  command->add_flag("--once", args->once, "Take the messages waiting now, publish the roster once, and exit");
  // The check makes 0 or 86401 a usage error, so run_relay gets a lifetime between one second and
  // one day.
  command->add_option("--roster-ttl", args->roster_ttl,
                      "Seconds a machine stays on the roster after its relay's last word (set when the "
                      "roster is first made)")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}));
  choose(command, chosen, args, run_relay_command);
}

}  // namespace mox::cli
