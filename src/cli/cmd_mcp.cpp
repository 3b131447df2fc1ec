// mcp: the messaging tools served to an agent host over the Model Context
// Protocol, on standard input and output.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "commands/perches/whoami.hpp"
#include "mcp/server.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "stores/home.hpp"
#include "stores/perch_owner.hpp"
#include "stores/perch_paths.hpp"

namespace mox::cli {
namespace {

struct McpArgs {
  std::optional<std::string> id;
};

// Holds the server's perch for the life of the process: released when the
// input ends, or at once on an interrupt (SIGTERM, Ctrl+C), which cannot wait
// for a read of standard input to return. A request still being answered a
// moment after the input ended (a send whose listener is slow to answer) is
// not waited for: its answer has no reader left.
class HeldPerch : public std::enable_shared_from_this<HeldPerch> {
 public:
  HeldPerch(Home home, std::string id, bool taken) : home_(std::move(home)), id_(std::move(id)), taken_(taken) {}
  HeldPerch(const HeldPerch&) = delete;
  HeldPerch& operator=(const HeldPerch&) = delete;

  void release() {
    std::call_once(released_, [this] {
      if (taken_) release_perch(home_, id_, platform::current_process_id());
    });
  }

  // Waits on a thread of its own for an interrupt, or for the input to have
  // ended a while ago, then releases the perch and ends the process. The
  // interrupts are caught from before the claim (catch_interrupts()), so one
  // that comes before this thread runs is seen by it too.
  void release_on_interrupt() {
    std::thread([self = shared_from_this()] {
      while (!platform::interrupted() && !self->input_ended_long_ago()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      self->release();
      std::_Exit(kExitSuccess);
    }).detach();
  }

  void note_input_end() { input_ended_at_ = Clock::now().time_since_epoch().count(); }

 private:
  using Clock = std::chrono::steady_clock;
  // How long the last request may take once the input has ended.
  static constexpr auto kLastAnswerWait = std::chrono::milliseconds(700);

  bool input_ended_long_ago() const {
    const auto ended = input_ended_at_.load();
    return ended != 0 && Clock::now().time_since_epoch().count() - ended >=
                             std::chrono::duration_cast<Clock::duration>(kLastAnswerWait).count();
  }

  Home home_;
  std::string id_;
  bool taken_;
  std::once_flag released_;
  std::atomic<Clock::rep> input_ended_at_{0};  // 0: not ended
};

int run_mcp(const McpArgs& args) {
  const auto id = caller_perch(args.id);
  if (id && !is_creatable_perch_id(*id)) return refuse_perch_id("mcp", args.id ? "--id" : "MOX", *id);
  const auto home = Home::resolve();
  if (!id) {
    McpOptions options;
    options.find_held_perch = true;
    serve_mcp(std::cin, std::cout, home, options);
    return kExitSuccess;
  }
  platform::catch_interrupts();  // before the perch is ours: an interrupt must not leave it held
  auto claim = claim_perch(home, *id,
                           PerchOwner{platform::current_process_id(), std::string(kMcpMode), PerchState::Capsule},
                           OwnHolder::Share);
  if (!claim) return report_error("mcp", claim.error());
  auto held = std::make_shared<HeldPerch>(home, *id, claim->taken);
  held->release_on_interrupt();
  // Standard output carries protocol messages only; the server reports every
  // failure in them, so nothing else is printed once it runs.
  McpOptions options{.perch_id = id, .on_input_end = [held] { held->note_input_end(); }};
  serve_mcp(std::cin, std::cout, home, options);
  held->release();
  return kExitSuccess;
}

}  // namespace

void add_mcp(CLI::App& app, Action& chosen) {
  auto args = std::make_shared<McpArgs>();
  auto* command = app.add_subcommand(
      "mcp",
      "Serve the tools send, inbox, list, whoami and doctor to an agent host over the Model Context "
      "Protocol: JSON-RPC 2.0 on standard input and output, one message per line, until the input "
      "ends. With a perch id the server holds that perch while it runs (online in `list`), and "
      "refuses one that another live process holds. Without one, it acts for the perch that "
      "the process that started it (the agent host) holds.");
  command->add_option("--id", args->id, "The perch to act for (default: the value of MOX)");
  choose(command, chosen, args, run_mcp);
}

}  // namespace mox::cli
