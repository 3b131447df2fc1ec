#include "commands/hosts/session_perch.hpp"

#include <filesystem>

#include "base/fnv1a.hpp"
#include "base/utf8.hpp"
#include "commands/perches/whoami.hpp"
#include "platform/env.hpp"
#include "stores/home.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

constexpr std::size_t kNameLength = 32;
constexpr std::size_t kSessionLength = 8;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_id_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// The folder name in id characters: runs of anything else become one '-',
// and it starts and ends with a letter or digit.
std::string name_part(std::string_view folder_name) {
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

std::string session_part(std::string_view session_id) {
  std::string part;
  for (char c : session_id) {
    c = ascii_lower(c);
    if (is_alnum(c)) part += c;
    if (part.size() == kSessionLength) break;
  }
  // A session id with no letters or digits to show is named by its hash.
  return part.empty() ? fnv1a_hex(session_id).substr(0, kSessionLength) : part;
}

}  // namespace

std::string session_perch_id(std::string_view folder_name, std::string_view session_id) {
  return name_part(folder_name) + "-" + session_part(session_id);
}

std::filesystem::path project_folder(const HookInput& input) {
  if (auto project = platform::get_nonempty_env("CLAUDE_PROJECT_DIR")) return path_from_text(*project);
  if (input.cwd && !input.cwd->empty()) return path_from_text(*input.cwd);
  return std::filesystem::current_path();
}

std::expected<std::string, std::string> session_perch(const HookInput& input) {
  if (auto mox = caller_perch(std::nullopt)) {
    if (!is_valid_perch_id(*mox)) return std::unexpected("MOX \"" + *mox + "\" is not a valid perch id");
    return *mox;
  }
  auto folder = project_folder(input);
  if (!folder.has_filename()) folder = folder.parent_path();
  return session_perch_id(path_to_text(folder.filename()), input.session_id);
}

}  // namespace mox
