/*
 * Judges whether a text may name a perch or a sender, and turns an accepted id into the paths of
 * its directory. The id check used by perch_paths() is the loosest of the rules here, so perches
 * whose ids could not be created now can still be found. The stricter checks look at the text
 * alone and give a yes or no.
 */
#include "stores/perch_paths.hpp"

#include "base/utf8.hpp"

namespace mox {

bool is_valid_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // A NUL would end the name early at the system call and so name another
  // perch; it is refused with the separators.
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

bool is_valid_sender(std::string_view from) {
  return from.empty() || (is_valid_perch_id(from) && is_valid_utf8(from) && !has_control_characters(from));
}

bool is_creatable_perch_id(std::string_view id) {
  // The separators that is_valid_perch_id() refuses are missing from this list, and a leading '.'
  // is refused below, so an id that passes here passes there too.
  constexpr std::string_view kPlainAscii =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+@%,=";
  if (id.empty() || id.front() == '.' || !is_printable_text(id)) return false;
  for (char c : id) {
    // Bytes from 0x80 up belong to multi-byte characters, which is_printable_text() has already
    // judged. Without the cast, a signed char would make them negative and so refuse "é" (0xC3
    // 0xA9).
    if (static_cast<unsigned char>(c) < 0x80 && kPlainAscii.find(c) == std::string_view::npos) return false;
  }
  return true;
}

PerchPaths PerchPaths::in(std::filesystem::path dir) {
  return PerchPaths{
      .dir = dir,
      .info = dir / "info.json",
      .ready = dir / "ready",
      .has_messages = dir / ".has-messages",
      .spool = dir / "spool.db",
      .idle_ready = dir / ".idle-ready",
      .poison = dir / "poison",
      .inbox = dir / "inbox",
      .waiter = dir / ".hook-wait",
      .reading = dir / ".reading",
      .last_seen = dir / ".last-seen",
      .sent = dir / "sent.db",
  };
}

std::optional<PerchPaths> perch_paths(const std::filesystem::path& moxery, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  return PerchPaths::in(moxery / path_from_text(id));
}

}  // namespace mox
