/*
 * Finds the agent process behind a command and ties a perch to it. agent_process_id climbs from
 * this process through its parents, asking is_passing_shell at each step, which sorts the program
 * by name and then checks its arguments with the rule of that shell family. named_agent_problem
 * judges a pid against the perch's present holder. join and leave hand the pid on to the perch
 * store.
 */
#include "commands/perches/join.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/process.hpp"
#include "stores/process_tree.hpp"

namespace mox {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// "/usr/bin/bash" -> "bash", "C:\\Windows\\System32\\cmd.exe" -> "cmd",
// "-bash" (a login shell) -> "bash".
std::string program_name(std::string_view path) {
  // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so "bash" is kept whole.
  // The min keeps the start within the text, as substr throws beyond its end.
  auto name = path.substr(std::min(path.size(), path.find_last_of("/\\") + 1));
  if (name.starts_with('-')) name.remove_prefix(1);
  auto text = lower(name);
  if (text.ends_with(".exe")) text.resize(text.size() - 4);
  return text;
}

enum class ShellKind { None, Posix, Cmd, PowerShell };

ShellKind shell_kind(std::string_view program) {
  constexpr std::array kPosix = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "busybox", "csh", "tcsh"};
  if (std::find(kPosix.begin(), kPosix.end(), program) != kPosix.end()) return ShellKind::Posix;
  if (program == "cmd") return ShellKind::Cmd;
  if (program == "powershell" || program == "pwsh") return ShellKind::PowerShell;
  return ShellKind::None;
}

// "-c", or a cluster of one-letter options that holds c ("-lc", "-ec"),
// before the first operand; long options ("--login") are passed over.
bool posix_runs_string(const std::vector<std::string>& args) {
  // Index 0 is the program itself. For `bash script.sh -c` the walk ends at `script.sh`, since the
  // later `-c` belongs to the script.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--" || !arg.starts_with('-')) return false;
    if (arg.starts_with("--")) continue;
    if (arg.find('c') != std::string::npos) return true;
  }
  return false;
}

bool cmd_runs_string(const std::vector<std::string>& args) {
  // Needs at least one element, or begin() + 1 is out of range; is_passing_shell returns early on
  // an empty command line.
  return std::any_of(args.begin() + 1, args.end(), [](const std::string& arg) { return lower(arg) == "/c"; });
}

bool powershell_runs_string(const std::vector<std::string>& args) {
  constexpr std::array kCommand = {"-c", "-command", "-ec", "-encodedcommand", "-cwa", "-commandwithargs"};
  return std::any_of(args.begin() + 1, args.end(), [&](const std::string& arg) {
    return std::find(kCommand.begin(), kCommand.end(), lower(arg)) != kCommand.end();
  });
}

}  // namespace

bool is_passing_shell(const std::vector<std::string>& command_line,
                      const std::vector<std::string>& parent_command_line) {
  if (command_line.empty()) return false;
  const auto kind = shell_kind(program_name(command_line.front()));
  switch (kind) {
    case ShellKind::None:
      return false;
    case ShellKind::Posix:
      if (posix_runs_string(command_line)) return true;
      break;
    case ShellKind::Cmd:
      if (cmd_runs_string(command_line)) return true;
      break;
    case ShellKind::PowerShell:
      if (powershell_runs_string(command_line)) return true;
      break;
  }
  // A forked subshell shows its parent's command line unchanged. Only shells get this far, so
  // another program whose parent has equal arguments is not skipped.
  return command_line == parent_command_line;
}

std::uint32_t agent_process_id() {
  constexpr int kMaxShells = 16;
  const auto self = platform::current_process_id();
  auto candidate = platform::parent_process_id(self);
  if (!candidate) return self;
  auto command_line = platform::process_command_line(*candidate);
  // For agent -> `bash -lc` -> mox, the candidate starts as bash, passes, and becomes the agent;
  // the agent is no shell, so the loop ends there. The cap bounds the walk at 16 skipped shells.
  for (int skipped = 0; skipped < kMaxShells; ++skipped) {
    auto parent = platform::parent_process_id(*candidate);
    if (!parent) break;
    auto parent_command_line = platform::process_command_line(*parent);
    if (!is_passing_shell(command_line, parent_command_line)) break;
    candidate = parent;
    command_line = std::move(parent_command_line);
  }
  return *candidate;
}

std::optional<std::string> named_agent_problem(const Home& home, std::string_view id, std::uint32_t pid) {
  const auto named = "process " + std::to_string(pid);
  // Comparing with true refuses both a plain no and an owner that cannot be told.
  if (platform::process_is_own_user(pid) != true) return named + " is not one of this user's processes";
  const auto perch = home.perch(id);
  if (!perch) return std::nullopt;
  const auto holder = perch_holder(*perch);
  if (!holder || *holder == pid) return std::nullopt;
  // With holder 500 and this command 700 both below shell 100, pid 100 is refused. An ancestor of
  // only one of them gives no objection here.
  if (is_ancestor(pid, *holder) && is_ancestor(pid, platform::current_process_id())) {
    return named + " is an ancestor of both this command and process " + std::to_string(*holder) +
           ", which holds perch " + std::string(id) + "; name the agent itself";
  }
  return std::nullopt;
}

std::expected<PerchClaim, std::string> join(const Home& home, std::string_view id, std::uint32_t agent_pid) {
  // In state Capsule the perch shows in `list` unless live_only is set, and `stop` keeps its
  // record.
  return claim_perch(home, id, PerchOwner{agent_pid, std::string(kJoinMode), PerchState::Capsule}, OwnHolder::Replace);
}

std::expected<void, std::string> leave(const Home& home, std::string_view id, std::uint32_t agent_pid) {
  return leave_perch(home, id, agent_pid);
}

}  // namespace mox
