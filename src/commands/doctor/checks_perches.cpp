// The doctor's checks of the perches in moxery: stale `ready` markers and
// oversized spools.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/doctor/doctor.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_record.hpp"
#include "stores/history.hpp"
#include "stores/spool.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

constexpr std::uint64_t kMaxSpoolMessages = 100;
constexpr std::string_view kHistoryLimits = "the history limits (30 days, the newest 1,000)";
constexpr std::uint64_t kMaxSpoolLength = 512000;

// Unlike the online rule, a process id that is missing counts as dead.
bool recorded_alive(std::optional<std::uint32_t> pid) { return pid && is_process_alive(*pid); }

// total / 1024 to the nearest whole number, a tie going to the even one
// (nearbyint under the default rounding mode).
std::string kilobytes(std::uint64_t total) {
  return std::to_string(static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(total) / 1024.0)));
}

}  // namespace

std::vector<CheckResult> check_stale_perches(const Home& home, bool fix) {
  auto perches = list_subdirectories(home.ensure_moxery());
  if (!perches) return {{"stale perches", "could not read moxery directory", CheckStatus::Warn}};
  std::vector<CheckResult> results;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  for (const auto& perch : *perches) {
    auto ready = PerchPaths::in(perch).ready;
    if (!path_exists(ready)) continue;  // only perches that claim to be up are judged
    bool pid_alive = recorded_alive(read_perch_pid(perch));
    bool parent_alive = recorded_alive(read_parent_pid(perch));
    if (pid_alive || parent_alive) {
      ++active;
      continue;
    }
    ++stale;
    auto name = "perch:" + path_to_text(perch.filename());
    if (fix) {
      remove_file(ready);  // reported as removed either way
      results.push_back({name, "stale -- removed ready file", CheckStatus::Warn});
    } else {
      results.push_back({name, "stale (pid + parent_pid dead)", CheckStatus::Warn, "--fix removes its ready marker"});
    }
  }
  if (stale == 0) results.push_back({"stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::Pass});
  return results;
}

std::vector<CheckResult> check_spool_capacity(const Home& home) {
  auto moxery = home.ensure_moxery();
  auto perches = list_subdirectories(moxery);
  if (!perches) return {};
  std::vector<CheckResult> results;
  for (const auto& perch : *perches) {
    auto id = path_to_text(perch.filename());
    // A name that does not survive the trip to text would open (and create)
    // the spool of another directory.
    if (path_from_text(id) != perch.filename()) continue;
    auto stats = spool_stats(id, moxery, PerchDir::MustExist);
    if (!stats) {
      // A spool that is no database takes no message and gives none back.
      const bool broken = stats.error().source == SpoolError::Source::Sqlite &&
                          db::is_not_a_database(db::Error{stats.error().code, stats.error().message});
      if (broken) results.push_back({"spool:" + id, "cannot open spool: " + stats.error().message, CheckStatus::Fail});
      continue;
    }
    auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->first, 0));
    auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->second, 0));
    if (count <= kMaxSpoolMessages && total <= kMaxSpoolLength) continue;
    results.push_back({"spool:" + id,
                       std::to_string(count) + " messages, " + kilobytes(total) + "KB -- consider draining",
                       CheckStatus::Warn});
  }
  if (results.empty()) results.push_back({"spool capacity", "all spools within limits", CheckStatus::Pass});
  return results;
}

std::vector<CheckResult> check_history(const Home& home, bool fix, std::int64_t now) {
  auto perches = list_subdirectories(home.ensure_moxery());
  if (!perches) return {};
  std::vector<CheckResult> results;
  for (const auto& dir : *perches) {
    auto id = path_to_text(dir.filename());
    auto perch = home.perch(id);
    if (!perch || perch->dir.filename() != dir.filename()) continue;
    // A spool that cannot be opened is check_spool_capacity's to report.
    auto excess = fix ? trim_history(*perch, now) : history_excess(*perch, now);
    if (!excess || !excess->any()) continue;
    const auto what = std::to_string(excess->delivered) + " delivered messages and " +
                      std::to_string(excess->sent) + " records of sent ones past " + std::string(kHistoryLimits);
    if (fix) {
      results.push_back({"history:" + id, "removed " + what, CheckStatus::Warn});
    } else {
      results.push_back({"history:" + id, what, CheckStatus::Warn, "--fix removes them"});
    }
  }
  return results;
}

}  // namespace mox
