#include "stores/perch_owner.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/iso_time.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/perch.hpp"
#include "stores/process_tree.hpp"
#include "stores/spool.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

std::string owner_record(std::string_view id, const PerchOwner& owner) {
  nlohmann::ordered_json record = {
      {"mox_id", id},
      {"started", iso8601_utc(now_unix_seconds())},
      {"mode", owner.mode},
      {"pid", owner.pid},
      {"session_id", owner.session_id},
      {"state", state_name(owner.state)},
  };
  if (owner.cwd) record["cwd"] = *owner.cwd;
  return record.dump() + "\n";
}

// Whether `holder` is one of the caller's own processes: `owner_pid` itself,
// an ancestor of the calling process, or a process that `owner_pid` started
// (an agent's own MCP server, say).
bool is_callers_own(std::uint32_t holder, std::uint32_t owner_pid) {
  const auto self = platform::current_process_id();
  return holder == owner_pid || holder == self || is_ancestor(holder, self) || is_ancestor(owner_pid, holder);
}

std::string held_by(std::string_view id, const PerchPaths& perch, std::uint32_t holder) {
  auto record = read_perch_info(perch.dir);
  std::string how = record ? " (" + record->mode + ", since " + record->started + ")" : "";
  // Only a process of mox's own is stop's to end; an agent's is not.
  const bool ours = record && is_mox_server_mode(record->mode);
  return "perch " + std::string(id) + " is held by process " + std::to_string(holder) + how +
         ", which is still running; its owner must `mox leave " + std::string(id) + "` first" +
         (ours ? ", or `mox stop " + std::string(id) + "` ends it" : ", or choose another id");
}

// Every claim and release of a perch runs under the write lock of its spool.
// Nothing is written to the spool itself: the transaction ends with ROLLBACK
// when it goes, and with the connection if its process dies.
std::expected<db::Connection, std::string> open_lock(std::string_view id, const PerchPaths& perch) {
  auto connection = open_spool(perch);
  if (!connection) {
    return std::unexpected("cannot open the spool of " + std::string(id) + ": " + connection.error().message);
  }
  return std::move(*connection);
}

std::optional<std::string> take_lock(db::WriteTransaction& lock, std::string_view id) {
  auto begun = lock.begin();
  if (!begun) return "cannot lock the perch " + std::string(id) + ": " + begun.error().message;
  return std::nullopt;
}

void remove_ready(const PerchPaths& perch) {
  std::error_code ec;
  fs::remove(perch.ready, ec);
}

}  // namespace

bool is_mox_server_mode(std::string_view mode) { return mode == kListenMode || mode == kMcpMode; }

std::optional<std::uint32_t> perch_holder(const PerchPaths& perch) {
  if (!path_exists(perch.ready)) return std::nullopt;
  if (auto pid = read_perch_pid(perch.dir); pid && is_process_alive(*pid)) return pid;
  if (auto parent = read_parent_pid(perch.dir); parent && is_process_alive(*parent)) return parent;
  return std::nullopt;
}

std::expected<PerchClaim, std::string> claim_perch(const Home& home, std::string_view id, const PerchOwner& owner,
                                                   OwnHolder own_holder) {
  const auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id \"" + std::string(id) + "\"");
  home.ensure_moxery();
  auto spool = open_lock(id, *perch);
  if (!spool) return std::unexpected(spool.error());
  db::WriteTransaction lock(*spool);
  if (auto problem = take_lock(lock, id)) return std::unexpected(*problem);

  if (auto holder = perch_holder(*perch)) {
    if (!is_callers_own(*holder, owner.pid)) return std::unexpected(held_by(id, *perch, *holder));
    if (own_holder == OwnHolder::Share && *holder != owner.pid) {
      return PerchClaim{false, read_file(perch->info).value_or("")};
    }
  }
  const auto record = owner_record(id, owner);
  if (!write_file(perch->info, record) || !write_file(perch->ready, "")) {
    return std::unexpected("cannot write the record of perch " + std::string(id) + " in " + path_to_text(perch->dir));
  }
  mark_seen(*perch);
  return PerchClaim{true, record};
}

void release_perch(const Home& home, std::string_view id, std::uint32_t pid) {
  try {
    const auto perch = home.perch(id);
    if (!perch || !path_exists(perch->dir)) return;
    auto spool = open_lock(id, *perch);
    if (!spool) return;
    db::WriteTransaction lock(*spool);
    if (take_lock(lock, id)) return;
    if (read_perch_pid(perch->dir) != pid) return;
    remove_ready(*perch);
    mark_seen(*perch);
  } catch (const std::exception&) {
    // A home that can no longer be reached leaves nothing to release.
  }
}

bool remove_departed_perch(const Home& home, std::string_view id, std::int64_t seen_before) {
  const auto perch = home.perch(id);
  if (!perch) return false;
  auto spool = open_spool(*perch, PerchDir::MustExist);
  if (!spool) return false;
  db::WriteTransaction lock(*spool);
  if (!lock.begin()) return false;
  if (perch_holder(*perch)) return false;
  const auto seen = last_seen(*perch);
  if (!seen || *seen >= seen_before) return false;
  auto pending = count_pending(*spool, now_unix_seconds());
  if (!pending || *pending > 0) return false;
  // Removed while the lock is held, so that no message can come in between
  // the count and the removal.
  std::error_code ec;
  fs::remove_all(perch->dir, ec);
  return !ec;
}

std::expected<void, std::string> leave_perch(const Home& home, std::string_view id, std::uint32_t agent_pid) {
  const auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id \"" + std::string(id) + "\"");
  if (!path_exists(perch->dir)) return std::unexpected("no perch named " + std::string(id));
  auto spool = open_lock(id, *perch);
  if (!spool) return std::unexpected(spool.error());
  db::WriteTransaction lock(*spool);
  if (auto problem = take_lock(lock, id)) return std::unexpected(*problem);
  if (auto holder = perch_holder(*perch); holder && !is_callers_own(*holder, agent_pid)) {
    return std::unexpected(held_by(id, *perch, *holder));
  }
  remove_ready(*perch);
  if (path_exists(perch->ready)) return std::unexpected("cannot remove " + path_to_text(perch->ready));
  mark_seen(*perch);
  return {};
}

}  // namespace mox
