// The one-call forms of the home and its perches: each resolves the home
// afresh (Home::resolve(), which creates it when missing) and then acts as
// the form that takes a Home does.
//
// They are the library's public interface for callers that act once and
// leave. Nothing under src/ includes this header: a command resolves its Home
// once at its entry and passes it down, so that one command never reads two
// homes (the build's layer check enforces it).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "stores/tracked.hpp"

namespace mox {

// Home::resolve().root().
std::filesystem::path jarn_home();

// Home::resolve().ensure_moxery(), .ensure_tracked(), .ensure_status().
std::filesystem::path moxery_dir();
std::filesystem::path psyche_tracked_dir();
std::filesystem::path status_dir();

// psyche_tracked_dir() / "seed"; never creates the seed itself.
std::filesystem::path seed_dir();

// moxery_dir() / ".session-cache"; the file is neither created nor tested.
std::filesystem::path session_cache_path();

// moxery_dir() / id, or nullopt when `id` names no perch. Creates the home and
// moxery when missing, never the perch directory.
std::optional<std::filesystem::path> perch_dir(std::string_view id);

// perch_dir(id) / "ready", or nullopt when `id` names no perch; the marker
// is neither created nor tested.
std::optional<std::filesystem::path> ready_path(std::string_view id);

// The online rule (perch_dir_is_online) for perch `id`; false for an invalid id.
bool perch_is_online(std::string_view id);

// Creates or empties the .has-messages marker of perch `id`; ignores every
// failure and an invalid id.
void touch_has_messages(std::string_view id);

// tracked_status(Home::resolve()).
TrackedStatus tracked_status();

}  // namespace mox
