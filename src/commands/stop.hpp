// stop: ends the process of one perch or of every perch, and resets or
// removes their directories.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"

namespace mox {

// `all` runs stop_all (ignoring `id`); otherwise `id` runs stop_one; with
// neither the error is "stop requires an ID or --all".
std::expected<StopOutcome, std::string> stop(const Home& home, std::optional<std::string_view> id, bool all);
std::expected<StopOutcome, std::string> stop(std::optional<std::string_view> id, bool all);  // in Home::resolve()

// Terminates the perch's recorded process, leaves a `poison` request, drops
// the id from the session cache, then keeps or removes the perch directory.
// The id is reported whether or not such a perch existed; an id that is not
// one plain path component is refused before anything is touched.
std::expected<StopOutcome, std::string> stop_one(const Home& home, std::string_view id);

// Terminates every recorded process in two passes 500 ms apart, deletes the
// session cache, then keeps or removes every perch directory.
StopOutcome stop_all(const Home& home);

// Removes the markers `ready`, `poison`, `.idle-ready`, `.has-messages` and
// the `.msg` files of `inbox`; everything else stays. Failures are ignored.
void clear_perch_files(const std::filesystem::path& perch_dir);

// Rewrites the session cache without the lines that end in a tab and `id`.
void forget_session(const Home& home, std::string_view id);

}  // namespace mox
