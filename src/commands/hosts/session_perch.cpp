#include "commands/hosts/session_perch.hpp"

#include "base/fnv1a.hpp"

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

}  // namespace mox
