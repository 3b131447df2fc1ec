// The doctor's check of departed perches: those whose agent left (or died)
// long ago and that no one has taken since.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/iso_time.hpp"
#include "commands/doctor/doctor.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_owner.hpp"
#include "stores/spool.hpp"

namespace mox {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::string last_seen_text(std::int64_t seen, std::int64_t now) {
  const auto days = (now - seen) / kSecondsPerDay;
  return "stale: departed, last seen " + iso8601_utc(seen) + " (" + std::to_string(days) + " days ago)";
}

std::string messages_wait(std::int64_t pending) {
  return pending == 1 ? "1 message waits" : std::to_string(pending) + " messages wait";
}

}  // namespace

std::vector<CheckResult> check_departed_perches(const Home& home, bool fix, std::int64_t now) {
  const std::int64_t seen_before = now - std::chrono::seconds(kDepartedPerchAge).count();
  std::vector<CheckResult> results;
  for (const auto& dir : list_subdirectories(home.moxery()).value_or(std::vector<std::filesystem::path>{})) {
    const auto id = path_to_text(dir.filename());
    // A name that does not survive the trip to text would name another perch.
    if (path_from_text(id) != dir.filename()) continue;
    const auto perch = PerchPaths::in(dir);
    const auto seen = last_seen(perch);
    if (!seen || *seen >= seen_before || perch_holder(perch)) continue;
    std::expected<std::int64_t, SpoolError> pending = 0;
    if (path_exists(perch.spool)) pending = count_pending(perch, PerchDir::MustExist);
    if (!pending) continue;  // a broken spool is the spool check's to report
    auto detail = last_seen_text(*seen, now);
    if (*pending > 0) {
      results.push_back({"perch:" + id, detail + "; " + messages_wait(*pending) + (fix ? " -- kept" : ""),
                         CheckStatus::Warn});
    } else if (!fix) {
      results.push_back({"perch:" + id, detail, CheckStatus::Warn, "--fix removes the perch"});
    } else if (remove_departed_perch(home, id, seen_before)) {
      results.push_back({"perch:" + id, detail + " -- removed", CheckStatus::Warn});
    } else {
      results.push_back({"perch:" + id, detail + " -- could not be removed", CheckStatus::Warn});
    }
  }
  return results;
}

}  // namespace mox
