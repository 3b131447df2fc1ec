// `mox join` and `mox leave`: an agent takes a perch for as long as its
// process runs, and gives it up again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/home.hpp"
#include "stores/perch_owner.hpp"

namespace mox {

// The record's `mode` for a perch taken by `mox join`. Its state is
// "capsule": an agent hosted elsewhere that reads its spool (`recv`, the MCP
// `inbox`) rather than listening on TCP.
inline constexpr std::string_view kJoinMode = "join";

// The process of the agent that ran this command: the nearest ancestor that
// outlives the command. That is the parent, unless the parent is a shell that
// only passes a command through (see is_passing_shell); such shells are
// skipped, one after the other. When the system tells nothing of a parent,
// the last process found serves.
std::uint32_t agent_process_id();

// Whether a process with `command_line`, started by one with
// `parent_command_line`, is a shell that ends with the command it runs: a
// POSIX shell given a command string (`sh -c`, `bash -lc`), `cmd /c`,
// PowerShell with -Command or -EncodedCommand, or a subshell (a shell that is
// a copy of its parent, as `$(...)` makes).
bool is_passing_shell(const std::vector<std::string>& command_line,
                      const std::vector<std::string>& parent_command_line);

// Why `join ID --pid PID` may not name `pid`, if it may not: a process of
// another user (or one whose user cannot be told), or one that is an ancestor
// of both the caller and the live process holding `id` (pid 1, a shared
// shell), which would pass for the holder's own and so take its perch.
std::optional<std::string> named_agent_problem(const Home& home, std::string_view id, std::uint32_t pid);

// Makes or takes perch `id` for the agent process `agent_pid` (see
// claim_perch: a perch that a live stranger holds is refused).
std::expected<PerchClaim, std::string> join(const Home& home, std::string_view id, std::uint32_t agent_pid);

// Takes perch `id` offline; its record and pending messages stay for a later
// join. Refused while a live process other than the caller's own holds it.
std::expected<void, std::string> leave(const Home& home, std::string_view id, std::uint32_t agent_pid);

}  // namespace mox
