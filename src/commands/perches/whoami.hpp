// Who the calling agent is, from the environment its host set up.
#pragma once

#include <expected>
#include <string>

#include "commands/outcomes.hpp"

namespace mox {

// `mox_id` is the value of MOX; `is_live` says whether LIVE is set. The error
// text explains why there is no identity: MOX unset, empty or not Unicode.
std::expected<WhoamiOutcome, std::string> whoami();

}  // namespace mox
