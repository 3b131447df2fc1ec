#include "stores/perch_paths.hpp"

#include "base/utf8.hpp"

namespace mox {

bool is_valid_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // A NUL would end the name early at the system call and so name another
  // perch; it is refused with the separators.
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

PerchPaths PerchPaths::in(std::filesystem::path dir) {
  PerchPaths paths{.dir = std::move(dir)};
  paths.info = paths.dir / "info.json";
  paths.ready = paths.dir / "ready";
  paths.has_messages = paths.dir / ".has-messages";
  paths.spool = paths.dir / "spool.db";
  paths.idle_ready = paths.dir / ".idle-ready";
  paths.poison = paths.dir / "poison";
  paths.inbox = paths.dir / "inbox";
  return paths;
}

std::optional<PerchPaths> perch_paths(const std::filesystem::path& moxery, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return PerchPaths::in(moxery / path_from_text(id));
}

}  // namespace mox
