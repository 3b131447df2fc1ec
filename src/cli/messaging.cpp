// send, recv, listen and whoami: the commands that move messages.
#include <atomic>
#include <charconv>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "commands/inbox.hpp"
#include "commands/listen.hpp"
#include "commands/outcomes_json.hpp"
#include "commands/remote_send.hpp"
#include "commands/send.hpp"
#include "commands/whoami.hpp"
#include "platform/env.hpp"
#include "platform/signals.hpp"
#include "stores/home.hpp"

namespace mox::cli {
namespace {

struct SendArgs {
  std::string target;
  std::vector<std::string> words;
  std::optional<std::string> from;
  bool json = false;
};

struct RecvArgs {
  std::string id;
  bool peek = false;
  bool json = false;
};

struct ListenArgs {
  std::string id;
  std::string address = "127.0.0.1:0";
  std::uint64_t count = 0;  // 0: until interrupted
  bool json = false;
};

struct WhoamiArgs {
  bool json = false;
};

// The words joined by single spaces, or all of standard input for the one
// word "-".
std::expected<std::string, std::string> message_body(const std::vector<std::string>& words) {
  std::string body;
  if (words.size() == 1 && words[0] == "-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return std::unexpected(std::string("cannot read the message from standard input"));
  } else {
    for (const auto& word : words) body += (body.empty() ? "" : " ") + word;
  }
  if (!is_valid_utf8(body)) return std::unexpected(std::string("the message is not valid UTF-8 text"));
  return body;
}

// The reply-to id: --from, else MOX, else none; only a valid sender is let
// through.
std::expected<std::string, std::string> reply_to(const std::optional<std::string>& option) {
  std::string id;
  if (option) {
    id = *option;
  } else if (auto env = platform::get_env("MOX")) {
    id = *env;
  }
  if (!is_valid_sender(id)) {
    const std::string source = option ? "--from" : "MOX";
    return std::unexpected("the sender " + source + " \"" + id + "\" is not a valid perch id");
  }
  return id;
}

int run_send(const SendArgs& args) {
  auto from = reply_to(args.from);
  if (!from) return report_error("send", from.error());
  auto body = message_body(args.words);
  if (!body) return report_error("send", body.error());
  if (check_outgoing(*from, *body) == OutgoingProblem::TooLong) {
    return report_error("send", "the message is too long (the limit is 16 MiB)");
  }

  if (auto remote = remote_target(args.target)) return run_remote_send(*remote, *from, *body, args.json);
  auto outcome = send(args.target, *from, *body);
  if (!outcome) return report_error("send", outcome.error());
  const bool success = outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued;
  if (args.json) return print_json(to_json(*outcome)) == kExitSuccess && success ? kExitSuccess : kExitFailure;
  return print_human("send", human_send(*outcome), success);
}

// Why `id` names no existing perch, if it does not.
std::optional<std::string> missing_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return "invalid perch id \"" + std::string(id) + "\"";
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return "no perch named " + std::string(id);
  return std::nullopt;
}

int run_recv(const RecvArgs& args) {
  const auto home = Home::resolve();
  if (auto problem = missing_perch(home, args.id)) return report_error("recv", *problem);
  auto messages = read_inbox(home, args.id, args.peek);
  if (!messages) {
    return report_error("recv", "cannot read the spool of " + args.id + ": " + messages.error().message);
  }
  if (args.json) return print_json(dump_compact(inbox_json_value(args.id, *messages)));
  return print_human("recv", human_inbox(args.id, *messages), true);
}

// The clock of a heard message; a clock before 1970 must not end the listener.
std::int64_t received_time() {
  try {
    return now_unix_seconds();
  } catch (const std::exception&) {
    return 0;
  }
}

void keep_in_spool(const PerchListener& perch, const ReceivedMessage& message) {
  try {
    auto kept = perch.keep(message);
    if (!kept) report_error("listen", "a message from " + message.from + " was lost: " + kept.error());
  } catch (const std::exception& e) {
    report_error("listen", "a message from " + message.from + " was lost: " + e.what());
  }
}

int run_listen(const ListenArgs& args) {
  auto address = parse_socket_address(args.address);
  if (!address) {
    report_error("listen", "--address \"" + args.address + "\" is not an IP address and port");
    return kExitUsage;
  }
  platform::catch_interrupts();
  auto perch = PerchListener::start(args.id, *address);
  if (!perch) return report_error("listen", perch.error());
  if (!args.json) {
    std::cout << "listening as " << display_text(perch->id()) << " on " << to_text(perch->address())
              << " (Ctrl+C to stop)\n"
              << std::flush;
  }

  // When whoever reads our output has gone, the listener stops; the message
  // that could not be shown, and any still arriving meanwhile, are kept in the
  // perch's spool for `mox recv` rather than lost.
  std::atomic<bool> output_lost{false};
  std::atomic<std::uint64_t> heard{0};
  auto should_stop = [&] {
    return platform::interrupted() || output_lost || (args.count != 0 && heard >= args.count);
  };
  perch->serve(should_stop, [&, json = args.json](const ReceivedMessage& message) {
    ++heard;
    if (!output_lost) {
      const auto now = received_time();
      std::cout << (json ? received_json(message, now) + "\n" : human_message(now, message.from, message.body))
                << std::flush;
      if (std::cout) return;
      output_lost = true;
    }
    keep_in_spool(*perch, message);
  });
  return output_lost ? kExitFailure : kExitSuccess;
}

int run_whoami(const WhoamiArgs& args) {
  auto outcome = whoami();
  if (!outcome) return report_error("whoami", outcome.error());
  if (args.json) return print_json(to_json(*outcome));
  return print_human("whoami", human_whoami(*outcome), true);
}

// Digits only, within range: the parser's own conversion to an unsigned
// number would take "-1" as its largest value.
const CLI::Validator kWholeNumber(
    [](std::string& text) {
      std::uint64_t value = 0;
      const auto* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      const bool whole = !text.empty() && error == std::errc() && stop == end;
      return whole ? std::string() : "\"" + text + "\" is not a whole number (0 to 2^64-1)";
    },
    "N");

void add_send(CLI::App& app, Action& chosen) {
  auto send_args = std::make_shared<SendArgs>();
  auto* send = app.add_subcommand("send", "Send a message to a perch: over TCP to a listening "
                                          "perch, else into its spool.");
  send->add_option("TARGET", send_args->target, "The id of the receiving perch")->required();
  send->add_option("MESSAGE", send_args->words,
                   "The message: the words joined by spaces, or standard input for -")
      ->required();
  send->add_option("--from", send_args->from,
                   "The sender's perch id, for replies (default: $MOX when set, else none)");
  send->add_flag("--json", send_args->json, "Print the result as JSON");
  choose(send, chosen, send_args, run_send);
}

void add_recv(CLI::App& app, Action& chosen) {
  auto recv_args = std::make_shared<RecvArgs>();
  auto* recv = app.add_subcommand("recv", "Print the pending messages of a perch, oldest first, "
                                          "and mark them delivered.");
  recv->add_option("ID", recv_args->id, "The perch id")->required();
  recv->add_flag("--peek", recv_args->peek, "Leave the messages pending");
  recv->add_flag("--json", recv_args->json, "Print the messages as JSON");
  choose(recv, chosen, recv_args, run_recv);
}

void add_listen(CLI::App& app, Action& chosen) {
  auto listen_args = std::make_shared<ListenArgs>();
  auto* listen = app.add_subcommand("listen", "Listen as a perch on a loopback TCP address, "
                                              "print each message heard, until interrupted.");
  listen->add_option("ID", listen_args->id, "The perch id to listen as")->required();
  listen->add_option("--address", listen_args->address,
                     "The loopback address and port to bind; port 0 picks a free one")
      ->capture_default_str();
  listen->add_option("--count", listen_args->count,
                     "Stop after hearing this many messages (default: until interrupted)")
      ->check(kWholeNumber);
  listen->add_flag("--json", listen_args->json, "Print each message as a line of JSON");
  choose(listen, chosen, listen_args, run_listen);
}

void add_whoami(CLI::App& app, Action& chosen) {
  auto whoami_args = std::make_shared<WhoamiArgs>();
  auto* whoami = app.add_subcommand("whoami", "Print the calling agent's perch id ($MOX) and "
                                              "whether it is live ($LIVE).");
  whoami->add_flag("--json", whoami_args->json, "Print the result as JSON");
  choose(whoami, chosen, whoami_args, run_whoami);
}

}  // namespace

void add_message_commands(CLI::App& app, Action& chosen, const ReachableCommands& reachable) {
  if (reachable.contains("send")) add_send(app, chosen);
  if (reachable.contains("recv")) add_recv(app, chosen);
  if (reachable.contains("listen")) add_listen(app, chosen);
  if (reachable.contains("whoami")) add_whoami(app, chosen);
}

}  // namespace mox::cli
