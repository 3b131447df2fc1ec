// Processes: liveness and termination by process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mox::platform {

// Whether a process with this id exists (it may belong to another user).
// Never true for pid 0; never asks the system about ids it cannot hold.
bool is_process_alive(std::uint32_t pid);

// Asks the system to end the process at once (exit code 1 on Windows, SIGKILL
// elsewhere). Failures are ignored; pid 0 and ids the system cannot hold are
// never signalled.
void terminate_process(std::uint32_t pid);

std::uint32_t current_process_id();

// The system's id of the calling thread (on Linux, one that process calls
// also take: see is_process_id).
std::uint32_t current_thread_id();

// Whether `pid` names a process rather than another thread of one. On Linux
// a thread's id passes for a process id in most calls, and a signal sent to
// it reaches its whole process. True where threads have no such ids, and for
// an id the system cannot tell of.
bool is_process_id(std::uint32_t pid);

// Whether process `pid` runs as the user this process runs as (POSIX: its
// real uid is our real uid; Windows: its token's user is ours). nullopt when
// that cannot be told, as for a process that does not exist.
std::optional<bool> process_is_own_user(std::uint32_t pid);

// The path of the running program's own executable file.
std::filesystem::path current_executable();

// The id of the process that started process `pid`, as the system records it;
// nullopt when the process cannot be looked at or has none. Windows keeps the
// number of a parent that has since ended (and may have passed it on), other
// systems hand an orphan to another process.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// The program and arguments of process `pid`, as far as the system shows them
// (empty when it shows nothing). Where the command line cannot be read, the
// program's file name alone.
std::vector<std::string> process_command_line(std::uint32_t pid);

}  // namespace mox::platform
