#include "commands/doctor/doctor.hpp"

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
// its sub-directories.
std::vector<CheckResult> run_checks(const Home& home, bool fix) {
  std::vector<CheckResult> results;
  auto add = [&results](std::vector<CheckResult> more) {
    for (auto& result : more) results.push_back(std::move(result));
  };
  results.push_back(check_layout(home));
  add(check_owners(home));
  if (platform::other_users_owner(home.root())) return results;
  results.push_back(check_env_vars());
  add(check_stale_perches(home, fix));
  results.push_back(check_registry(home, fix));
  add(check_wrapper_pid_files(home, fix));
  add(check_spool_capacity(home));
  add(check_tracked(home, fix));
  if (relay_configured()) results.push_back(check_relay());
  return results;
}

}  // namespace

DoctorOutcome doctor(const Home& home, bool fix) {
  auto results = run_checks(home, fix);
  DoctorOutcome outcome{{}, 0, 0, 0};
  for (auto& result : results) {
    switch (result.status) {
      case CheckStatus::Pass: ++outcome.pass_count; break;
      case CheckStatus::Warn: ++outcome.warn_count; break;
      case CheckStatus::Fail: ++outcome.fail_count; break;
    }
    outcome.checks.push_back({std::move(result.name), std::string(to_string(result.status)), std::move(result.detail)});
  }
  return outcome;
}

}  // namespace mox
