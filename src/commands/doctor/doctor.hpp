// doctor: the health checks of the home, the environment, the perches, the
// registry, the wrapper pid files, the spools and the tracked directory, each
// finding a named result; with `fix` the stale things found are repaired.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn" or "fail".
std::string_view to_string(CheckStatus status);

struct CheckResult {
  std::string name;
  std::string detail;  // one line for a human reader
  CheckStatus status;
  // What --fix would do about it, for a finding that --fix repairs, made
  // without it ("--fix creates them"); empty otherwise.
  std::string fix_hint = {};
};

// A departed perch (no live process holds it) whose agent was last seen
// longer ago than this is stale; --fix removes it when no message waits in it.
inline constexpr std::chrono::days kDepartedPerchAge{30};

// Each check runs on a home resolved by the caller (commands/ambient.hpp
// keeps the one-call forms).

// Whether the home's five sub-directories exist; `fix` creates the missing
// ones (a pass when all could be made), else none is created.
CheckResult check_layout(const Home& home, bool fix);

// The home and each perch that another user owns, one failing result each;
// none when the caller owns them all. Creates nothing.
std::vector<CheckResult> check_owners(const Home& home);

// Whether MOX and LIVE are set (empty values count as set).
CheckResult check_env_vars();

// Perches with a `ready` marker whose process and parent process are both
// dead; `fix` removes their markers.
std::vector<CheckResult> check_stale_perches(const Home& home, bool fix);

// Perches that no live process holds and whose agent was last seen (see
// last_seen()) more than kDepartedPerchAge before `now` (seconds since 1970);
// `fix` removes those in which no message waits. No result when there are
// none.
std::vector<CheckResult> check_departed_perches(const Home& home, bool fix, std::int64_t now);

// Registry entries whose process is dead or whose address does not accept a
// connection within 200 ms; `fix` deletes the entries of dead processes.
CheckResult check_registry(const Home& home, bool fix);

// status/.psyche-wrapper-*.pid files naming dead processes; `fix` removes
// them. No result when the status directory cannot be listed.
std::vector<CheckResult> check_wrapper_pid_files(const Home& home, bool fix);

// Spools holding more than 100 messages or 512000 characters of bodies.
std::vector<CheckResult> check_spool_capacity(const Home& home);

// Spools that keep delivered messages or records of sent ones past the
// history limits (stores/history.hpp), one warning each; with `fix`, what
// is past them is removed. Nothing when every spool is within them.
std::vector<CheckResult> check_history(const Home& home, bool fix, std::int64_t now);

// The seed repository and its agent and project worktrees; `fix` prunes the
// orphan worktrees.
std::vector<CheckResult> check_tracked(const Home& home, bool fix);

// The relay between machines: are its NATS servers reachable, do its stream
// and this machine's consumer exist, is this machine's relay on the roster,
// and how many messages wait for it. Only meaningful when a relay is
// configured (MOX_NATS_URL).
CheckResult check_relay();

// The report, and for each of its checks in the same order its fix_hint.
struct DoctorReport {
  DoctorOutcome outcome;
  std::vector<std::string> fix_hints;
};

// Runs the checks in the order above, and check_relay last when a relay is
// configured, and counts their statuses. check_owners reports only what it
// finds; a home of another user's ends the report there, since the other
// checks would create directories in it, or repair it.
DoctorReport doctor_report(const Home& home, bool fix);

// doctor_report()'s outcome.
DoctorOutcome doctor(const Home& home, bool fix);

}  // namespace mox
