// Who the calling agent is, from the environment its host set up.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "commands/outcomes.hpp"

namespace mox {

// `mox_id` is the value of MOX; `is_live` says whether LIVE is set. The error
// text explains why there is no identity: MOX unset, empty or not Unicode.
std::expected<WhoamiOutcome, std::string> whoami();

// The caller's perch, by the one rule every command follows: the id it was
// given (an ID argument, --from, --id, a tool's argument), else MOX when set
// and not empty, else none. Whether none will do, and whether the id is
// valid, is the command's to say.
std::optional<std::string> caller_perch(const std::optional<std::string>& given);

}  // namespace mox
