// The perch id of an agent host's session.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/hosts/hook_input.hpp"

namespace mox {

// A perch id made from the name of the session's project folder and the
// first letters and digits of its session id: "myproject-3f2a9c1b". The same
// inputs give the same id, so a resumed or compacted session finds its perch
// again. The result is always a valid perch id of at most 41 characters, of
// lower-case ASCII letters, digits, '.', '_' and '-', that begins with a
// letter or digit (so no command line takes it for an option): other
// characters of the folder name become '-', a name with nothing left is
// "agent", and a session id without letters or digits contributes a hash.
std::string session_perch_id(std::string_view folder_name, std::string_view session_id);

// The session's project folder: CLAUDE_PROJECT_DIR, which stays put while
// the session's working directory moves, else the input's cwd, else ours.
std::filesystem::path project_folder(const HookInput& input);

// The perch of the session that `input` comes from: the caller's perch
// (MOX) when the host set it, else session_perch_id() of the project folder
// and the session id. The error says why MOX names no valid perch.
std::expected<std::string, std::string> session_perch(const HookInput& input);

}  // namespace mox
