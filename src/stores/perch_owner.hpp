// One live owner per perch.
//
// A perch is held while its `ready` marker exists and its record names a live
// process: its `pid`, or, when that one has ended, its `parent_pid` (the
// online rule's reading). A record whose process has ended, a perch without
// `ready`, and a `pid` in text form hold nothing, so the next claim takes the
// perch over.
//
// Claims and releases run inside a write transaction on the perch's spool, so
// processes that race for one id take turns: the first takes the perch, every
// later one finds it held. The lock dies with its process, so a claimer that
// crashes midway blocks nobody.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stores/home.hpp"
#include "stores/perch_record.hpp"

namespace mox {

// The record's `mode` of a perch that one of mox's own processes holds: a
// listener (`mox listen`) or an MCP server (`mox mcp --id`). Only such a
// process is mox's to end (`mox stop`); a perch that an agent holds (`mox
// join`, a host's session hook, or a host of the wider system) is taken
// offline and its process left alone.
inline constexpr std::string_view kListenMode = "listen";
inline constexpr std::string_view kMcpMode = "mcp";
bool is_mox_server_mode(std::string_view mode);

// Who is to hold a perch, and how its record describes it.
struct PerchOwner {
  std::uint32_t pid;      // the process whose life is the perch's
  std::string mode;       // the record's `mode`: how the perch was taken
  PerchState state;
  std::string session_id = {};           // the record's `session_id`: the host's session, if any
  std::optional<std::string> cwd = {};   // the record's `cwd`: the session's project folder
};

// What to do when the holder is one of the caller's own processes: the
// owner-to-be itself, an ancestor of the calling process, or a process
// started by the owner-to-be.
enum class OwnHolder {
  Replace,  // write the new owner's record (a repeated `join`)
  Share,    // leave the holder's record and marker as they are
};

struct PerchClaim {
  bool taken;          // false: shared with a holder of the caller's own
  std::string record;  // the record text now in info.json
};

// Makes or takes perch `id` for `owner`: writes its record (mox_id, started,
// mode, pid, session_id, state, and cwd when the owner has one) and then its
// `ready` marker, and marks it seen (mark_seen). The error names
// the live process of another caller that holds the perch, or what could not
// be written.
std::expected<PerchClaim, std::string> claim_perch(const Home& home, std::string_view id, const PerchOwner& owner,
                                                   OwnHolder own_holder);

// Takes perch `id` offline if its record still names `pid`, by removing its
// `ready` marker, and marks it seen; a newer owner keeps its own. Best
// effort: failures are ignored. Record and spool stay, for a later claim.
void release_perch(const Home& home, std::string_view id, std::uint32_t pid);

// Takes perch `id` offline for `mox leave`, unless a live process that is not
// the caller's own (`agent_pid`, an ancestor of the calling process, or a
// process started by `agent_pid`) holds it, and marks it seen. The error says
// who holds it.
std::expected<void, std::string> leave_perch(const Home& home, std::string_view id, std::uint32_t agent_pid);

// Removes perch `id` with everything in it, if, under the lock of its spool,
// no live process holds it, no message waits in its spool and its agent was
// last seen (last_seen()) before second `seen_before`. A sender that waits
// for the lock meanwhile finds the spool gone and reports its message
// undelivered. True when the perch is gone.
bool remove_departed_perch(const Home& home, std::string_view id, std::int64_t seen_before);

// The live process that holds `perch`, if any.
std::optional<std::uint32_t> perch_holder(const PerchPaths& perch);

}  // namespace mox
