#include "commands/perches/stop.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_owner.hpp"
#include "stores/perch_record.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

constexpr std::chrono::milliseconds kPassInterval{500};

// A reader of the perch's spool (list, doctor, send) that runs meanwhile
// creates and deletes the database's companion files (-wal, -shm) under the
// removal, which then fails part-way and leaves the perch, ready marker and
// all, in place; on Windows a file that is open cannot be deleted at all.
// Those files are held only as long as the reader's connection, so more
// tries a moment apart finish the job. A busy machine can keep a reader
// on a spool for a good part of a second, so the tries span two seconds;
// the first one nearly always succeeds.
constexpr int kRemoveTries = 40;
constexpr std::chrono::milliseconds kRemoveRetryPause{50};

void remove_tree(const fs::path& dir) {
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || attempt >= kRemoveTries) return;
    std::this_thread::sleep_for(kRemoveRetryPause);
  }
}

// A process asked to end has this long to do so before it is killed. A
// listener needs up to its show wait (500 ms) plus a registry write; a loaded
// machine or an instrumented build stretches both, so leave room.
constexpr std::chrono::milliseconds kGrace{2000};
constexpr std::chrono::milliseconds kGracePoll{20};

bool is_self_or_ancestor(std::uint32_t pid) {
  auto process = std::optional<std::uint32_t>(platform::current_process_id());
  // A bounded walk: a parent chain never runs this deep, but ids can be reused.
  for (int depth = 0; process && *process > 1 && depth < 256; ++depth) {
    if (*process == pid) return true;
    process = platform::parent_process_id(*process);
  }
  return false;
}

// Why a recorded process must not be signalled, if it must not.
std::optional<std::string> reason_to_spare(std::uint32_t pid) {
  if (pid <= 1) return "pid " + std::to_string(pid) + " belongs to the system";
  // A signal to a thread's id would reach its whole process, which may be
  // this command's own caller.
  if (!platform::is_process_id(pid)) return std::string("it names a thread, not a process");
  if (is_self_or_ancestor(pid)) return std::string("it is this command or one of its parent processes");
  if (platform::process_is_own_user(pid) == false) return std::string("it belongs to another user");
  return std::nullopt;
}

// The process mox runs for `perch`, if it runs one: the one its record
// names when mox's own process took the perch, else the listener its
// registry row names. An agent's process is not mox's to end.
std::optional<std::uint32_t> mox_process(const fs::path& moxery, const fs::path& perch) {
  auto info = read_perch_info(perch);
  if (info && is_mox_server_mode(info->mode)) {
    if (auto pid = read_perch_pid(perch)) return pid;
  }
  return agent_pid(path_to_text(perch.filename()), moxery);
}

// Where the process of `perch` is not to be touched, notes it and says so.
std::optional<std::uint32_t> signallable_pid(const fs::path& moxery, const fs::path& perch, StopNotes* notes) {
  auto pid = mox_process(moxery, perch);
  if (!pid) return std::nullopt;
  auto reason = reason_to_spare(*pid);
  if (!reason) return pid;
  if (notes != nullptr) {
    auto& spared = notes->spared;
    SparedProcess note{path_to_text(perch.filename()), *pid, std::move(*reason)};
    auto same = [&](const SparedProcess& s) { return s.perch == note.perch && s.pid == note.pid; };
    if (std::none_of(spared.begin(), spared.end(), same)) spared.push_back(std::move(note));
  }
  return std::nullopt;
}

// Asks the process to end as Ctrl+C would, so that a listener withdraws and
// leaves its messages in order; where no request can be made, ends it.
void ask_to_end(std::uint32_t pid) {
  if (!platform::request_interrupt(pid)) platform::terminate_process(pid);
}

void end_process_within_grace(std::uint32_t pid) {
  ask_to_end(pid);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::terminate_process(pid);
      return;
    }
    std::this_thread::sleep_for(kGracePoll);
  }
}

// Removes the perch directory. A perch that is a symbolic link loses the link
// only; what it points to is not ours to delete. A plain file is no perch: a
// valid id such as ".registry" names the registry, which must survive.
void remove_perch_dir(const fs::path& perch) {
  std::error_code ec;
  auto status = fs::symlink_status(perch, ec);
  if (fs::is_symlink(status)) {
    fs::remove(perch, ec);
  } else if (fs::is_directory(status)) {
    remove_tree(perch);
  }
}

// After the removal's mark (mark_removal): every file of the perch but the
// marker, with more tries while a reader holds one (on Windows an open file
// cannot be deleted) or makes one anew (a reader opening a spool that is
// gone makes an empty one), then the marker, then the directory if it is
// empty. A send that waited for the mark to go has begun a new spool there,
// which stays. True when the perch is gone.
bool remove_marked_perch(const PerchPaths& files) {
  const auto marker = removal_marker(files);
  const auto entries = [&files] { return list_directory(files.dir).value_or(std::vector<fs::path>{}); };
  for (int attempt = 1; attempt <= kRemoveTries; ++attempt) {
    for (const auto& entry : entries()) {
      std::error_code ec;
      if (entry != marker) fs::remove_all(entry, ec);
    }
    const auto rest = entries();
    if (rest.empty() || rest == std::vector<fs::path>{marker}) break;
    std::this_thread::sleep_for(kRemoveRetryPause);
  }
  remove_file(marker);
  std::error_code ec;
  fs::remove(files.dir, ec);
  return !path_exists(files.dir);
}

// A removal round whose directory is refilled at its very end (a reader's
// empty spool, made after the last look) starts over: under the lock again,
// the refill is either empty, and goes, or a sent message, and stays.
constexpr int kRemovalRounds = 3;

// Removes the perch unless a message waits in its spool, and returns how many
// wait (then nothing is removed), or nullopt for a spool that cannot be read
// and may hold mail, which is kept too. The count and the removal's mark are
// made under the spool's write lock, so that no send can queue a message in
// between; a send that comes after waits for the removal to end and starts a
// new spool. A perch without a spool gets one for its lock, as a send may be
// making one at this moment. A perch that is a symbolic link loses the link
// only, and with it no mail.
std::optional<std::int64_t> remove_unless_mail(const fs::path& perch) {
  const auto files = PerchPaths::in(perch);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(perch, ec))) {
    remove_perch_dir(perch);
    return 0;
  }
  for (int round = 1; round <= kRemovalRounds && path_exists(files.dir); ++round) {
    {
      auto spool = open_spool(files, PerchDir::MustExist);
      if (!spool) return std::nullopt;
      db::WriteTransaction lock(*spool);
      if (!lock.begin()) return std::nullopt;
      auto pending = count_pending(*spool, now_unix_seconds());
      if (!pending) return std::nullopt;
      if (*pending > 0) return *pending;
      if (!mark_removal(files)) return std::nullopt;
    }
    if (remove_marked_perch(files)) break;
  }
  return 0;
}

// How many messages wait in the perch's spool; nullopt when it cannot be read.
std::optional<std::int64_t> pending_in(const PerchPaths& files) {
  if (!path_exists(files.spool)) return 0;
  auto pending = count_pending(files, PerchDir::MustExist);
  return pending ? std::optional(*pending) : std::nullopt;
}

// A perch without a readable record, or one that was working, goes
// altogether; any other keeps its record and loses only its transient files.
// Messages that a send reported queued are never lost: a perch that holds
// some, or whose spool cannot be read, keeps its spool (and only loses its
// record), and the notes say how many wait.
void keep_or_remove(const fs::path& perch, StopNotes* notes) {
  const auto files = PerchPaths::in(perch);
  auto info = read_perch_info(perch);
  const bool keeps_record = info && info->state != PerchState::Working;
  const auto pending = keeps_record ? pending_in(files) : remove_unless_mail(perch);
  if (pending.value_or(0) > 0 && notes != nullptr) notes->kept_mail.push_back({path_to_text(perch.filename()), *pending});
  if (!keeps_record && pending == 0) return;  // removed
  if (!keeps_record) remove_file(files.info);
  clear_perch_files(perch);
}

// The perch directories of `moxery`, listed afresh. Plain files such as the
// session cache and the registry are not perches.
std::vector<fs::path> perch_dirs(const fs::path& moxery) {
  return list_subdirectories(moxery).value_or(std::vector<fs::path>{});
}

}  // namespace

void clear_perch_files(const fs::path& perch) {
  const auto files = PerchPaths::in(perch);
  for (const auto* marker : {&files.ready, &files.poison, &files.idle_ready, &files.has_messages}) {
    remove_file(*marker);
  }
  auto inbox = list_directory(files.inbox);
  if (!inbox) return;
  for (const auto& entry : *inbox) {
    if (entry.extension() == ".msg") remove_file(entry);
  }
}

void forget_session(const Home& home, std::string_view id) {
  auto cache = home.session_cache();
  auto text = read_file(cache);
  if (!text || !is_valid_utf8(*text)) return;
  auto suffix = "\t" + std::string(id);
  std::string kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.ends_with(suffix)) (kept += line) += '\n';
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  write_file(cache, kept);
}

std::expected<StopOutcome, std::string> stop_one(const Home& home, std::string_view id, StopNotes* notes) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id: " + std::string(id));
  const auto moxery = home.ensure_moxery();
  if (auto pid = signallable_pid(moxery, perch->dir, notes)) end_process_within_grace(*pid);
  write_file(perch->poison, "");
  forget_session(home, id);
  keep_or_remove(perch->dir, notes);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all(const Home& home, StopNotes* notes) {
  auto moxery = home.ensure_moxery();
  for (const auto& perch : perch_dirs(moxery)) {
    if (auto pid = signallable_pid(moxery, perch, notes)) ask_to_end(*pid);
  }
  std::this_thread::sleep_for(kPassInterval);
  // What is still there after the pause is killed, a perch that recorded its
  // process during the pause among them.
  for (const auto& perch : perch_dirs(moxery)) {
    if (auto pid = signallable_pid(moxery, perch, notes); pid && platform::is_process_alive(*pid)) {
      platform::terminate_process(*pid);
    }
  }

  remove_file(home.session_cache());

  StopOutcome outcome{{}, StopMode::All};
  for (const auto& perch : perch_dirs(moxery)) {
    keep_or_remove(perch, notes);
    outcome.stopped.push_back(path_to_text(perch.filename()));
  }
  return outcome;
}

std::expected<StopOutcome, std::string> stop(const Home& home, std::optional<std::string_view> id, bool all,
                                             StopNotes* notes) {
  if (all) return stop_all(home, notes);
  if (id) return stop_one(home, *id, notes);
  return std::unexpected(std::string(kStopNeedsTarget));
}

}  // namespace mox
