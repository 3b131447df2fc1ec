// The files of a perch directory, each named here and nowhere else. Building
// them touches no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mox {

// One plain path component: not empty, not "." or "..", and without '\\',
// '/' or ':' (which would name a drive or a stream on Windows), nor NUL.
// This is the rule for reading and stopping a perch that exists; a new perch
// must also pass is_creatable_perch_id().
bool is_valid_perch_id(std::string_view id);

// The rule for an id that a command may make a perch of or address: printable
// UTF-8 (is_printable_text()) that a POSIX shell takes as one bare word, so
// of ASCII only letters, digits and . _ - + @ % , = ; and not beginning with
// '.' (the home's own files, .registry among them, begin with one). "*", the
// broadcast target, is therefore no id either. Implies is_valid_perch_id().
bool is_creatable_perch_id(std::string_view id);

// Whether `from` may name a message's sender: empty (no sender), or a valid
// perch id of UTF-8 text without control characters. It is looser than
// is_creatable_perch_id() so that a perch made before that rule can still
// send, and strict enough for the reply-to line of a frame, where a line
// break would forge the start of the body. Listeners and relays refuse a
// message whose sender breaks it.
bool is_valid_sender(std::string_view from);

// The sentence that names is_creatable_perch_id()'s rule, for refusals.
inline constexpr std::string_view kCreatablePerchIdRule =
    "a perch id is one shell word of printable characters (no white space or control characters, nor "
    "other non-printing ones): letters, digits and . _ - + @ % , = only, not beginning with '.'";

struct PerchPaths {
  std::filesystem::path dir;
  std::filesystem::path info;          // info.json, the perch record its host writes
  std::filesystem::path ready;         // marker: the host is up and reading
  std::filesystem::path has_messages;  // .has-messages, marker: the spool may hold messages
  std::filesystem::path spool;         // spool.db, the message spool
  std::filesystem::path idle_ready;    // .idle-ready, marker of an idle host
  std::filesystem::path poison;        // poison, marker: stop was asked for
  std::filesystem::path inbox;         // inbox/, message files (*.msg) of the host
  std::filesystem::path waiter;        // .hook-wait, the process id of the perch's idle waiter
  std::filesystem::path reading;       // .reading, the lock that orders the readers of the spool
  std::filesystem::path last_seen;     // .last-seen, marker: its time is when the agent was last seen
  std::filesystem::path sent;          // sent.db, the record of the messages the perch sent

  // The files of the perch directory `dir`.
  static PerchPaths in(std::filesystem::path dir);
};

// The perch `id` of the perch directory `moxery`, or nullopt when `id` is not
// a valid perch id.
std::optional<PerchPaths> perch_paths(const std::filesystem::path& moxery, std::string_view id);

}  // namespace mox
