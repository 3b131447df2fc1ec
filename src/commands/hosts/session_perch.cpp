#include "commands/hosts/session_perch.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "commands/perches/join.hpp"
#include "commands/perches/whoami.hpp"
#include "platform/env.hpp"
#include "stores/file_io.hpp"
#include "stores/perch_owner.hpp"
#include "stores/perch_paths.hpp"
#include "stores/perch_record.hpp"

namespace mox {
namespace {

constexpr std::size_t kNameLength = 32;
// More agents than one project ever has at once; past that a session is
// refused rather than searching on.
constexpr unsigned kMaxNumber = 99;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_id_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Perch `number` of the project named `name`: the name itself for 1, else
// the name and "-number".
std::string numbered(std::string_view name, unsigned number) {
  return number == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(number);
}

// The number of perch `id` among the perches of project `name`, or nullopt
// for an id that is not one of them.
std::optional<unsigned> number_of(std::string_view id, std::string_view name) {
  if (id == name) return 1;
  if (!id.starts_with(name) || id.size() <= name.size() + 1 || id[name.size()] != '-') return std::nullopt;
  const auto digits = id.substr(name.size() + 1);
  if (digits.front() == '0' || digits.front() == '+') return std::nullopt;  // one spelling per number
  auto number = parse_unsigned<unsigned>(digits);
  if (!number || *number < 2 || *number > kMaxNumber) return std::nullopt;
  return number;
}

struct ProjectPerch {
  unsigned number;
  std::string id;
  PerchPaths paths;
};

// The perches of project `name` that exist, in the order of their numbers.
std::vector<ProjectPerch> project_perches(const Home& home, std::string_view name) {
  std::vector<ProjectPerch> perches;
  for (const auto& dir : list_subdirectories(home.moxery()).value_or(std::vector<std::filesystem::path>{})) {
    auto id = path_to_text(dir.filename());
    if (auto number = number_of(id, name)) perches.push_back({*number, id, PerchPaths::in(dir)});
  }
  std::sort(perches.begin(), perches.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return perches;
}

// The project's perch that the session already has: the one whose record
// names the session, else the one its host process holds.
std::optional<std::string> sessions_own(const std::vector<ProjectPerch>& perches, std::string_view session_id,
                                        std::uint32_t agent_pid) {
  for (const auto& perch : perches) {
    auto record = read_perch_info(perch.paths);
    if (record && record->session_id == session_id) return perch.id;
  }
  for (const auto& perch : perches) {
    if (perch_holder(perch.paths) == agent_pid) return perch.id;
  }
  return std::nullopt;
}

// Free for a session of `project`: no live process holds it, and its record
// names no other project folder.
bool is_free(const PerchPaths& perch, std::string_view project) {
  if (perch_holder(perch)) return false;
  auto record = read_perch_info(perch);
  return !record || !record->cwd || *record->cwd == project;
}

std::filesystem::path project_path(const HookInput& input) {
  auto folder = project_folder(input);
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder;
}

// MOX, when the host's environment sets it; the error says why it names no
// perch.
std::optional<std::expected<std::string, std::string>> perch_from_environment() {
  auto mox = caller_perch(std::nullopt);
  if (!mox) return std::nullopt;
  if (!is_valid_perch_id(*mox)) return std::unexpected("MOX \"" + *mox + "\" is not a valid perch id");
  return *mox;
}

}  // namespace

std::string project_perch_name(std::string_view folder_name) {
  std::string name;
  for (char c : folder_name) {
    c = ascii_lower(c);
    if (is_id_char(c)) {
      name += c;
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  while (!name.empty() && !is_alnum(name.front())) name.erase(0, 1);
  if (name.size() > kNameLength) name.resize(kNameLength);
  while (!name.empty() && !is_alnum(name.back())) name.pop_back();
  return name.empty() ? "agent" : name;
}

std::filesystem::path project_folder(const HookInput& input) {
  if (auto project = platform::get_nonempty_env("CLAUDE_PROJECT_DIR")) return path_from_text(*project);
  if (input.cwd && !input.cwd->empty()) return path_from_text(*input.cwd);
  return std::filesystem::current_path();
}

std::expected<std::optional<std::string>, std::string> find_session_perch(const Home& home, const HookInput& input,
                                                                          std::uint32_t agent_pid) {
  if (auto mox = perch_from_environment()) {
    if (!*mox) return std::unexpected(mox->error());
    return **mox;
  }
  const auto name = project_perch_name(path_to_text(project_path(input).filename()));
  return sessions_own(project_perches(home, name), input.session_id, agent_pid);
}

std::expected<std::string, std::string> session_perch(const Home& home, const HookInput& input,
                                                      std::uint32_t agent_pid) {
  auto found = find_session_perch(home, input, agent_pid);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  return project_perch_name(path_to_text(project_path(input).filename()));
}

std::expected<std::string, std::string> join_session_perch(const Home& home, const HookInput& input,
                                                           std::uint32_t agent_pid) {
  const auto project = project_path(input);
  const PerchOwner owner{agent_pid, std::string(kJoinMode), PerchState::Capsule, input.session_id,
                         path_to_text(project)};
  auto take = [&](const std::string& id) -> std::expected<std::string, std::string> {
    auto claimed = claim_perch(home, id, owner, OwnHolder::Replace);
    if (!claimed) return std::unexpected(claimed.error());
    return id;
  };
  if (auto mox = perch_from_environment()) {
    if (!*mox) return *mox;
    return take(**mox);
  }
  const auto name = project_perch_name(path_to_text(project.filename()));
  if (auto own = sessions_own(project_perches(home, name), input.session_id, agent_pid)) {
    auto taken = take(*own);
    // Held by a live other process (the same session resumed twice): this
    // one goes on to a free perch.
    if (taken || !perch_holder(*home.perch(*own))) return taken;
  }
  for (unsigned number = 1; number <= kMaxNumber; ++number) {
    const auto id = numbered(name, number);
    const auto perch = *home.perch(id);
    if (!is_free(perch, path_to_text(project))) continue;
    auto taken = take(id);
    // Refused with a live holder: another session took it a moment ago.
    if (taken || !perch_holder(perch)) return taken;
  }
  return std::unexpected("every perch of project " + name + " up to " + numbered(name, kMaxNumber) +
                         " is taken");
}

}  // namespace mox
