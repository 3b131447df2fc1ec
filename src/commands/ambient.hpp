// The one-call forms of the commands: each resolves the home afresh
// (Home::resolve()) and runs the form that takes a Home.
//
// They are the library's public interface for callers that run one command
// and leave. Nothing under src/ includes this header: the front ends resolve
// the home once and pass it down (the build's layer check enforces it).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/doctor/doctor.hpp"
#include "commands/outcomes.hpp"

namespace mox {

std::expected<SendOutcome, std::string> send(std::string_view target, std::string_view from,
                                             std::string_view body);
ListOutcome list(bool online_only, bool live_only, bool include_psyches);
std::expected<StopOutcome, std::string> stop(std::optional<std::string_view> id, bool all);

CheckResult check_layout();
std::vector<CheckResult> check_stale_perches(bool fix);
CheckResult check_registry(bool fix);
std::vector<CheckResult> check_wrapper_pid_files(bool fix);
std::vector<CheckResult> check_spool_capacity();
std::vector<CheckResult> check_tracked(bool fix);
DoctorOutcome doctor(bool fix);

}  // namespace mox
