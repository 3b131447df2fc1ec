// send, recv, listen and whoami: the commands that move messages.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "base/bounded_read.hpp"
#include "base/clock.hpp"
#include "base/message_id.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "commands/messaging/broadcast.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/messaging/listen.hpp"
#include "commands/messaging/mail_wait.hpp"
#include "commands/messaging/receipts.hpp"
#include "commands/messaging/thread.hpp"
#include "commands/outcomes_json.hpp"
#include "commands/relay/remote_send.hpp"
#include "commands/messaging/route.hpp"
#include "commands/relay/remote_broadcast.hpp"
#include "commands/messaging/send.hpp"
#include "commands/perches/whoami.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "platform/signals.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_paths.hpp"

namespace mox::cli {
namespace {

struct SendArgs {
  std::string target;
  std::vector<std::string> words;
  std::optional<std::string> from;
  std::string reply_to;
  bool queue_anyway = false;
  bool json = false;
};

struct RecvArgs {
  std::optional<std::string> id;
  std::uint32_t wait_seconds = 0;
  bool peek = false;
  bool all = false;
  bool json = false;
};

struct SentArgs {
  std::optional<std::string> id;
  std::uint64_t count = kDefaultReceipts;
  bool json = false;
};

struct ThreadArgs {
  std::string message_id;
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

constexpr std::string_view kTooLong = "the message is too long (the limit is 16 MiB)";

// Standard input up to one byte past the frame limit: enough to tell that a
// message is too long without holding whatever else is on its way.
std::expected<std::string, std::string> read_standard_input() {
  auto body = read_at_most(std::cin, kMaxFrameBytes);
  if (std::cin.bad()) return std::unexpected(std::string("cannot read the message from standard input"));
  if (body.size() > kMaxFrameBytes) return std::unexpected(std::string(kTooLong));
  return body;
}

// The words joined by single spaces, or standard input for the one word "-".
std::expected<std::string, std::string> message_body(const std::vector<std::string>& words) {
  std::string body;
  if (words.size() == 1 && words[0] == "-") {
    auto input = read_standard_input();
    if (!input) return input;
    body = std::move(*input);
  } else {
    for (const auto& word : words) body += (body.empty() ? "" : " ") + word;
  }
  if (!is_valid_utf8(body)) return std::unexpected(std::string("the message is not valid UTF-8 text"));
  return body;
}

// The reply-to id: the caller's perch, or none; only a valid sender is let
// through.
std::expected<std::string, std::string> reply_to(const std::optional<std::string>& option) {
  const auto id = caller_perch(option).value_or("");
  if (!is_valid_sender(id)) {
    const std::string source = option ? "--from" : "MOX";
    return std::unexpected("the sender " + source + " \"" + id + "\" is not a valid perch id");
  }
  return id;
}

int send_to_everyone(const SendArgs& args, const Home& home, const ToEveryone& to, std::string_view from,
                     std::string_view body) {
  if (trim_unicode_whitespace(body).empty()) return report_error("send", "the message is empty; nothing was sent");
  auto outcome = broadcast_to(home, to, from, body);
  if (outcome.targets.empty()) return report_error("send", "no other perch is online; nothing was sent");
  const bool success = reached_everyone(outcome);
  if (args.json) return print_json(to_json(outcome)) == kExitSuccess && success ? kExitSuccess : kExitFailure;
  // Every target's line goes to standard output, the failures among them too:
  // the list is the result, and the exit status says whether all went well.
  return print_human("send", human_broadcast(outcome), true) == kExitSuccess && success ? kExitSuccess : kExitFailure;
}

int run_send(const SendArgs& args) {
  if (!is_addressable_target(args.target)) return refuse_perch_id("send", "the target", args.target);
  if (args.from && !args.from->empty() && !is_creatable_perch_id(*args.from)) {
    return refuse_perch_id("send", "--from", *args.from);
  }
  if (!args.reply_to.empty() && !is_message_id(args.reply_to)) {
    report_error("send", "--reply-to \"" + args.reply_to + "\" is no message id (1 to 64 letters, digits, - or _)");
    return kExitUsage;
  }
  auto from = reply_to(args.from);
  if (!from) return report_error("send", from.error());
  auto body = message_body(args.words);
  if (!body) return report_error("send", body.error());
  if (check_outgoing(*from, *body) == OutgoingProblem::TooLong) return report_error("send", std::string(kTooLong));

  const auto home = Home::resolve();
  const auto route = route_of(home, args.target);
  if (auto* everyone = std::get_if<ToEveryone>(&route)) return send_to_everyone(args, home, *everyone, *from, *body);
  if (auto* remote = std::get_if<RemoteAddress>(&route)) {
    return run_remote_send(home, *remote, *from, *body, args.reply_to, args.json,
                           args.queue_anyway ? UnservedMachine::Queue : UnservedMachine::Refuse);
  }
  auto sent = send_message(home, std::get<ToPerch>(route).id, *from, *body, args.reply_to);
  if (!sent) return report_error("send", sent.error());
  const auto& outcome = sent->outcome;
  const bool success = outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
  if (args.json) return print_json(sent_json(*sent)) == kExitSuccess && success ? kExitSuccess : kExitFailure;
  std::optional<std::int64_t> seen;
  if (outcome.status == SendStatus::Queued) seen = last_seen(*home.perch(outcome.target));
  return print_human("send", human_send(outcome, seen, sent->message_id), success);
}

// Why `id` names no existing perch, if it does not.
std::optional<std::string> missing_perch(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return "invalid perch id \"" + std::string(id) + "\"";
  home.ensure_moxery();
  if (!path_exists(perch->dir)) return "no perch named " + std::string(id);
  return std::nullopt;
}

// Writes and flushes `text`; false when standard output did not take all of it.
bool write_output(std::string_view text) {
  std::cout << text << std::flush;
  return static_cast<bool>(std::cout);
}

// Writes messages as they come, as human_inbox() or the JSON inbox shows
// them, a part at a time: a reading of a thousand messages never holds all
// their text at once, which would cost a fresh page of memory for each 4 KiB
// of it, and more for each time it grew.
class InboxOutput {
 public:
  InboxOutput(std::string_view id, bool json) : id_(id), json_(json) { part_.reserve(2 * kPart); }

  // False when standard output did not take a part.
  bool add(const InboxMessage& message) {
    if (json_) {
      part_ += count_ == 0 ? json_head() : ",";
      part_ += dump_compact(message_json_value(message));
    } else {
      append_human_message(part_, message);
    }
    ++count_;
    if (part_.size() < kPart) return true;
    const bool written = static_cast<bool>(std::cout << part_);
    part_.clear();
    return written;
  }

  bool add_all(const std::vector<InboxMessage>& messages) {
    return std::ranges::all_of(messages, [this](const InboxMessage& message) { return add(message); });
  }

  // Writes the rest and flushes; false when standard output did not take it.
  bool finish() {
    if (json_) {
      if (count_ == 0) part_ = json_head();
      part_ += "]}\n";
    } else if (count_ == 0) {
      part_ = human_inbox(id_, {});
    }
    return write_output(part_);
  }

 private:
  static constexpr std::size_t kPart = 16 * 1024;

  std::string json_head() const {
    return "{\"perch\":" + dump_compact(nlohmann::ordered_json(id_)) + ",\"messages\":[";
  }

  std::string id_;
  bool json_;
  std::size_t count_ = 0;
  std::string part_;
};

std::string spool_problem(std::string_view id, const SpoolError& error) {
  return "cannot read the spool of " + std::string(id) + ": " + error.message;
}

constexpr std::string_view kUnwritten = "cannot write the messages; they stay pending";

// Writes the messages of `reading` as it gives them, and the end of the
// output; what went wrong, if anything.
std::optional<std::string> write_reading(std::string_view id, InboxReading& reading, InboxOutput& output) {
  for (;;) {
    auto message = reading.next();
    if (!message) return spool_problem(id, message.error());
    if (!*message) return output.finish() ? std::nullopt : std::optional<std::string>(kUnwritten);
    if (!output.add(**message)) return std::string(kUnwritten);
  }
}

// The messages are marked delivered only once their text has been written in
// full: a failed write leaves them pending (exit 1), and a crash in between
// shows them again on the next recv rather than never. They are written as
// they are read, so that a reading of many holds one at a time.
int run_recv(const RecvArgs& args) {
  const auto id = caller_perch(args.id);
  if (!id) return report_error("recv", "which perch? Name it, or set MOX");
  const auto home = Home::resolve();
  if (auto problem = missing_perch(home, *id)) return report_error("recv", *problem);
  const std::chrono::seconds wait(args.wait_seconds);
  InboxOutput output(*id, args.json);
  if (args.peek && !args.all) {
    auto batch = peek_inbox_within(home, *id, InboxLimits{}, wait);
    if (!batch) return report_error("recv", spool_problem(*id, batch.error()));
    if (!output.add_all(batch->messages) || !output.finish()) return report_error("recv", "cannot write the messages");
    return kExitSuccess;
  }
  if (args.all) {
    auto delivered = delivered_messages(home, *id);
    if (!delivered) return report_error("recv", spool_problem(*id, delivered.error()));
    if (!output.add_all(*delivered)) return report_error("recv", std::string(kUnwritten));
  }
  auto reading = read_inbox_within(home, *id, wait);
  if (!reading) return report_error("recv", spool_problem(*id, reading.error()));
  if (auto problem = write_reading(*id, *reading, output)) return report_error("recv", *problem);
  if (args.peek) return kExitSuccess;  // with --all: the pending ones stay pending
  if (auto done = reading->commit(kShownByRecv); !done) {
    return report_error("recv", "the messages were shown but stay pending: " + done.error().message);
  }
  return kExitSuccess;
}

int run_listen(const ListenArgs& args) {
  if (!is_creatable_perch_id(args.id)) return refuse_perch_id("listen", "the id", args.id);
  auto address = parse_socket_address(args.address);
  if (!address) {
    report_error("listen", "--address \"" + args.address + "\" is not an IP address and port");
    return kExitUsage;
  }
  platform::catch_interrupts();
  // Frames of up to 16 MiB come and go on many threads.
  platform::return_large_blocks_promptly();
  auto perch = PerchListener::start(Home::resolve(), args.id, *address);
  if (!perch) return report_error("listen", perch.error());
  if (!args.json) {
    std::cout << "listening as " << display_text(perch->id()) << " on " << to_text(perch->address())
              << " (Ctrl+C to stop)\n"
              << std::flush;
  }

  // When whoever reads our output has gone, the listener stops. Every message
  // is in the perch's spool before it is shown, so the one that could not be
  // shown, and any still arriving meanwhile, stay there for `mox recv`.
  std::atomic<bool> output_lost{false};
  std::atomic<std::uint64_t> heard{0};
  auto enough = [&] { return args.count != 0 && heard >= args.count; };
  auto should_stop = [&] { return platform::interrupted() || output_lost || enough(); };
  auto end = perch->serve(should_stop, [&, json = args.json](const InboxMessage& m) {
    if (output_lost || enough()) return false;
    const auto text = json ? received_json(m) + "\n" : human_message(m);
    if (!write_output(text)) {
      output_lost = true;
      return false;
    }
    ++heard;
    return true;
  });
  const int code = output_lost ? kExitFailure : kExitSuccess;
  // A write that nobody reads may never return, and ending normally would
  // flush the same blocked output again: the process ends here, its
  // registration already withdrawn and the unshown messages in the spool.
  if (end == ServeEnd::Abandoned) std::_Exit(code);
  return code;
}

int run_sent(const SentArgs& args) {
  const auto id = caller_perch(args.id);
  if (!id) return report_error("sent", "which perch? Name it, or set MOX");
  auto receipts = sent_receipts(Home::resolve(), *id, static_cast<std::size_t>(args.count));
  if (!receipts) return report_error("sent", receipts.error());
  if (args.json) return print_json(dump_compact(receipts_json_value(*id, *receipts)));
  return print_human("sent", human_receipts(*id, *receipts), true);
}

int run_thread(const ThreadArgs& args) {
  auto messages = conversation(Home::resolve(), args.message_id);
  if (!messages) {
    report_error("thread", messages.error());
    return kExitUsage;
  }
  if (args.json) return print_json(dump_compact(thread_json_value(args.message_id, *messages)));
  if (messages->empty()) return report_error("thread", "no spool here holds a message " + args.message_id);
  return print_human("thread", human_thread(*messages), true);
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

}  // namespace

void add_send(CLI::App& app, Action& chosen) {
  auto send_args = std::make_shared<SendArgs>();
  auto* send = app.add_subcommand("send", "Send a message to a perch: over TCP to a listening "
                                          "perch, else into its spool. '*' sends it to every "
                                          "online perch but the sender's own.");
  send->add_option("TARGET", send_args->target, "The id of the receiving perch, or '*' for every online perch")
      ->required();
  send->add_option("MESSAGE", send_args->words,
                   "The message: the words joined by spaces, or standard input for -")
      ->required();
  send->add_option("--from", send_args->from,
                   "The sender's perch id, for replies (default: $MOX when set, else none)");
  send->add_option("--reply-to", send_args->reply_to,
                   "The id of the message this one answers (as recv, listen and the hooks show it)");
  send->add_flag("--queue-anyway", send_args->queue_anyway,
                 "For ID@MACHINE: queue the message even when no relay serves that machine now");
  send->add_flag("--json", send_args->json, "Print the result as JSON");
  choose(send, chosen, send_args, run_send);
}

void add_recv(CLI::App& app, Action& chosen) {
  auto recv_args = std::make_shared<RecvArgs>();
  auto* recv = app.add_subcommand("recv", "Print the pending messages of a perch, oldest first, "
                                          "and mark them delivered; with --wait, wait for one first.");
  recv->add_option("ID", recv_args->id, "The perch id (default: $MOX)");
  recv->add_option("--wait", recv_args->wait_seconds,
                   "When none is pending, wait up to this many seconds (at most 300) for a message")
      ->check(CLI::Range(0u, static_cast<unsigned>(kMaxMailWait.count())));
  recv->add_flag("--peek", recv_args->peek, "Leave the messages pending");
  recv->add_flag("--all", recv_args->all,
                 "Also print the messages shown before that the spool keeps (30 days, the newest 1,000)");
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

void add_sent(CLI::App& app, Action& chosen) {
  auto sent_args = std::make_shared<SentArgs>();
  auto* sent = app.add_subcommand("sent", "List the messages a perch sent, newest first, with what became of "
                                          "each: queued or sent, shown to the target's agent (when, by which "
                                          "view), answered (by which message).");
  sent->add_option("ID", sent_args->id, "The sending perch's id (default: $MOX)");
  sent->add_option("--count", sent_args->count, "How many of the newest messages to list")
      ->check(kWholeNumber)
      ->capture_default_str();
  sent->add_flag("--json", sent_args->json, "Print the list as JSON");
  choose(sent, chosen, sent_args, run_sent);
}

void add_thread(CLI::App& app, Action& chosen) {
  auto thread_args = std::make_shared<ThreadArgs>();
  auto* thread = app.add_subcommand("thread", "Print the conversation a message belongs to, oldest first: "
                                              "what it answers and what answers it, from the spools of "
                                              "this home's perches.");
  thread->add_option("MESSAGE_ID", thread_args->message_id, "The id of any message of the conversation")
      ->required();
  thread->add_flag("--json", thread_args->json, "Print the conversation as JSON");
  choose(thread, chosen, thread_args, run_thread);
}

void add_whoami(CLI::App& app, Action& chosen) {
  auto whoami_args = std::make_shared<WhoamiArgs>();
  auto* whoami = app.add_subcommand("whoami", "Print the calling agent's perch id ($MOX) and "
                                              "whether it is live ($LIVE).");
  whoami->add_flag("--json", whoami_args->json, "Print the result as JSON");
  choose(whoami, chosen, whoami_args, run_whoami);
}

}  // namespace mox::cli
