// Processes: liveness and termination by process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mox::platform {

// Whether a process with this id exists (it may belong to another user).
// Never true for pid 0; never asks the system about ids it cannot hold.
bool is_process_alive(std::uint32_t pid);

// Asks the system to end the process at once (exit code 1 on Windows, SIGKILL
// elsewhere). Failures are ignored; pid 0 and ids the system cannot hold are
// never signalled.
void terminate_process(std::uint32_t pid);

std::uint32_t current_process_id();

// The parent of process `pid`, when the system names one.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// Whether process `pid` runs as the user this process runs as (POSIX: its
// real uid is our real uid; Windows: its token's user is ours). nullopt when
// that cannot be told, as for a process that does not exist.
std::optional<bool> process_is_own_user(std::uint32_t pid);

// The path of the running program's own executable file.
std::filesystem::path current_executable();

}  // namespace mox::platform
