// stop: ends the process of one perch or of every perch, and resets or
// removes their directories.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// A recorded process that stop left alone, and why: a perch record is
// outside input, and may name any process at all.
struct SparedProcess {
  std::string perch;
  std::uint32_t pid;
  std::string reason;
};

// A perch whose messages stop kept: its spool stays, with `pending` messages.
struct KeptMail {
  std::string perch;
  std::int64_t pending;
};

// What stop left alone beside its outcome, for the caller to tell.
struct StopNotes {
  std::vector<SparedProcess> spared;
  std::vector<KeptMail> kept_mail;
};

// The error of a stop that names neither a perch nor --all.
inline constexpr std::string_view kStopNeedsTarget = "stop requires an ID or --all";

// `all` runs stop_all (ignoring `id`); otherwise `id` runs stop_one; with
// neither the error is kStopNeedsTarget, and nothing is touched. What was
// left alone is added to `notes` when given.
std::expected<StopOutcome, std::string> stop(const Home& home, std::optional<std::string_view> id, bool all,
                                             StopNotes* notes = nullptr);

// Ends the perch's own process, when mox runs one for it (a listener, whose
// record or registry row names it, or an MCP server): asking first, on POSIX
// with SIGTERM, and killing it only when it is still there two seconds later.
// A perch that an agent holds is taken offline instead, its process left
// alone: mox did not start it. Then leaves a `poison` request, drops the id
// from the session cache, and keeps or removes the perch directory; a perch
// with pending messages keeps its spool whatever its record says. The id is
// reported whether or not such a perch existed; an id that is not one plain
// path component is refused before anything is touched. Pid 0 and 1, this
// process and its ancestors, a thread's id, and the processes of other users
// are never signalled.
std::expected<StopOutcome, std::string> stop_one(const Home& home, std::string_view id, StopNotes* notes = nullptr);

// Asks every such process to end, kills those still there 500 ms later (on a
// fresh reading of the records), deletes the session cache, then keeps or
// removes every perch directory, as above.
StopOutcome stop_all(const Home& home, StopNotes* notes = nullptr);

// Removes the markers `ready`, `poison`, `.idle-ready`, `.has-messages` and
// the `.msg` files of `inbox`; everything else stays. Failures are ignored.
void clear_perch_files(const std::filesystem::path& perch_dir);

// Rewrites the session cache without the lines that end in a tab and `id`.
void forget_session(const Home& home, std::string_view id);

}  // namespace mox
