#include "commands/doctor/doctor.hpp"

#include "base/clock.hpp"
#include "commands/relay/config.hpp"
#include "platform/files.hpp"

namespace mox {

std::string_view to_string(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  return "fail";
}

namespace {

// Each check sees what the earlier ones did: check_layout comes first so
// that it finds the home as it was, before obtaining paths created any of
// its sub-directories. A home of another user's is only looked at: its
// layout and owner are reported, and nothing is made or repaired there.
std::vector<CheckResult> run_checks(const Home& home, bool fix) {
  std::vector<CheckResult> results;
  auto add = [&results](std::vector<CheckResult> more) {
    for (auto& result : more) results.push_back(std::move(result));
  };
  const bool others_home = platform::other_users_owner(home.root()).has_value();
  results.push_back(check_layout(home, fix && !others_home));
  add(check_owners(home));
  if (others_home) return results;
  results.push_back(check_env_vars());
  add(check_stale_perches(home, fix));
  add(check_departed_perches(home, fix, now_unix_seconds()));
  results.push_back(check_registry(home, fix));
  add(check_wrapper_pid_files(home, fix));
  add(check_history(home, fix, now_unix_seconds()));
  add(check_spool_capacity(home));
  add(check_tracked(home, fix));
  if (relay_configured()) results.push_back(check_relay());
  return results;
}

}  // namespace

DoctorReport doctor_report(const Home& home, bool fix) {
  auto results = run_checks(home, fix);
  DoctorReport report{{{}, 0, 0, 0}, {}};
  auto& outcome = report.outcome;
  for (auto& result : results) {
    switch (result.status) {
      case CheckStatus::Pass: ++outcome.pass_count; break;
      case CheckStatus::Warn: ++outcome.warn_count; break;
      case CheckStatus::Fail: ++outcome.fail_count; break;
    }
    outcome.checks.push_back({std::move(result.name), std::string(to_string(result.status)), std::move(result.detail)});
    report.fix_hints.push_back(std::move(result.fix_hint));
  }
  return report;
}

DoctorOutcome doctor(const Home& home, bool fix) { return doctor_report(home, fix).outcome; }

}  // namespace mox
