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

// The error of a stop that names neither a perch nor --all.
inline constexpr std::string_view kStopNeedsTarget = "stop requires an ID or --all";

// `all` runs stop_all (ignoring `id`); otherwise `id` runs stop_one; with
// neither the error is kStopNeedsTarget, and nothing is touched. The processes left
// alone are added to `spared` when given.
std::expected<StopOutcome, std::string> stop(const Home& home, std::optional<std::string_view> id, bool all,
                                             std::vector<SparedProcess>* spared = nullptr);

// Ends the perch's recorded process (asking first, on POSIX with SIGTERM, and
// killing it only when it is still there two seconds later), leaves a `poison`
// request, drops the id from the session cache, then keeps or removes the
// perch directory. The id is reported whether or not such a perch existed; an
// id that is not one plain path component is refused before anything is
// touched. Pid 0 and 1, this process and its ancestors, and the processes of
// other users are never signalled.
std::expected<StopOutcome, std::string> stop_one(const Home& home, std::string_view id,
                                                 std::vector<SparedProcess>* spared = nullptr);

// Asks every recorded process to end, kills those still there 500 ms later
// (on a fresh reading of the records), deletes the session cache, then keeps
// or removes every perch directory. The same processes are spared as above.
StopOutcome stop_all(const Home& home, std::vector<SparedProcess>* spared = nullptr);

// Removes the markers `ready`, `poison`, `.idle-ready`, `.has-messages` and
// the `.msg` files of `inbox`; everything else stays. Failures are ignored.
void clear_perch_files(const std::filesystem::path& perch_dir);

// Rewrites the session cache without the lines that end in a tab and `id`.
void forget_session(const Home& home, std::string_view id);

}  // namespace mox
