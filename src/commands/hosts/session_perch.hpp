// The perch of an agent host's session.
//
// A session's perch is named after its project folder, so that an agent
// keeps one id in a project across restarts, `/clear` and compaction: the
// folder's name ("api") when that perch is free, else the name with the
// first free suffix "-2", "-3" ... A perch is free when no live process holds
// it and its record names no other project folder. A session finds its perch
// again among the project's perches by its session id (resumed or compacted:
// the record names it) or by its host process (after `/clear` the host is the
// same process, with a new session id).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/hosts/hook_input.hpp"
#include "stores/home.hpp"

namespace mox {

// The project's own perch id, made from the name of its folder: at most 32
// characters of lower-case ASCII letters, digits, '.', '_' and '-', beginning
// and ending with a letter or digit (so no command line takes it for an
// option). Other characters become '-', and a name with nothing left is
// "agent". Always a valid perch id.
std::string project_perch_name(std::string_view folder_name);

// The session's project folder: CLAUDE_PROJECT_DIR, which stays put while
// the session's working directory moves, else the input's cwd, else ours.
std::filesystem::path project_folder(const HookInput& input);

// The perch of the session that `input` comes from, hosted by `agent_pid`:
// the caller's perch (MOX) when the host set it, else the project's perch
// whose record names the session or that `agent_pid` holds; nullopt before
// the session has one. The error says why MOX names no valid perch.
std::expected<std::optional<std::string>, std::string> find_session_perch(const Home& home, const HookInput& input,
                                                                          std::uint32_t agent_pid);

// find_session_perch(), or the project's own name when the session has no
// perch yet.
std::expected<std::string, std::string> session_perch(const Home& home, const HookInput& input,
                                                      std::uint32_t agent_pid);

// Finds the session's perch as session_perch() does and, when it has none
// yet, the first free one of the project; then takes it for `agent_pid`,
// recording the session id and project folder. Another session that takes
// the chosen perch first moves this one on to the next. The error says what
// could not be taken.
std::expected<std::string, std::string> join_session_perch(const Home& home, const HookInput& input,
                                                           std::uint32_t agent_pid);

}  // namespace mox
