/*
 * Forwards each call to the overload that takes a Home, with a home resolved for that call alone.
 * Nothing is kept between calls, so two calls in a row may see different homes if the environment
 * changes. The Home argument is also what selects the other overload: without it these functions
 * would call themselves.
 */
#include "commands/ambient.hpp"

#include "commands/messaging/send.hpp"
#include "commands/perches/list.hpp"
#include "commands/perches/stop.hpp"
#include "stores/home.hpp"

namespace mox {

std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from,
                                             std::string_view body) {
  return send(Home::resolve(), target, from, body);
}

ListOutcome list(bool online_only, bool live_only, bool include_psyches) {
  return list(Home::resolve(), online_only, live_only, include_psyches);
}

std::expected<StopOutcome, std::string> stop(std::optional<std::string_view> id, bool all) {
  // Refused before the home is resolved, which would create it.
  if (!id && !all) return std::unexpected(std::string(kStopNeedsTarget));
  // No StopNotes are passed, so the caller does not learn of spared processes or kept mail.
  return stop(Home::resolve(), id, all);
}

// Only reports: with fix false, missing directories are not created.
CheckResult check_layout() { return check_layout(Home::resolve(), false); }
std::vector<CheckResult> check_stale_perches(bool fix) { return check_stale_perches(Home::resolve(), fix); }
CheckResult check_registry(bool fix) { return check_registry(Home::resolve(), fix); }
std::vector<CheckResult> check_wrapper_pid_files(bool fix) { return check_wrapper_pid_files(Home::resolve(), fix); }
std::vector<CheckResult> check_spool_capacity() { return check_spool_capacity(Home::resolve()); }
std::vector<CheckResult> check_tracked(bool fix) { return check_tracked(Home::resolve(), fix); }
DoctorOutcome doctor(bool fix) { return doctor(Home::resolve(), fix); }

}  // namespace mox
