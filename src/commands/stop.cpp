#include "commands/stop.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_record.hpp"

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
    if (!ec || attempt == kRemoveTries) return;
    std::this_thread::sleep_for(kRemoveRetryPause);
  }
}

void terminate_recorded_process(const fs::path& perch) {
  if (auto pid = read_perch_pid(perch)) platform::terminate_process(*pid);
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

// A perch without a readable record, or one that was working, goes
// altogether; any other keeps its record and loses only its transient files.
void keep_or_remove(const fs::path& perch) {
  auto info = read_perch_info(perch);
  if (!info || info->state == PerchState::Working) {
    remove_perch_dir(perch);
  } else {
    clear_perch_files(perch);
  }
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

std::expected<StopOutcome, std::string> stop_one(const Home& home, std::string_view id) {
  auto perch = home.perch(id);
  if (!perch) return std::unexpected("invalid perch id: " + std::string(id));
  home.ensure_moxery();
  terminate_recorded_process(perch->dir);
  write_file(perch->poison, "");
  forget_session(home, id);
  keep_or_remove(perch->dir);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all(const Home& home) {
  auto moxery = home.ensure_moxery();
  for (const auto& perch : perch_dirs(moxery)) terminate_recorded_process(perch);
  std::this_thread::sleep_for(kPassInterval);
  // A perch that recorded its process during the pause is caught here.
  for (const auto& perch : perch_dirs(moxery)) terminate_recorded_process(perch);

  remove_file(home.session_cache());

  StopOutcome outcome{{}, StopMode::All};
  for (const auto& perch : perch_dirs(moxery)) {
    keep_or_remove(perch);
    outcome.stopped.push_back(path_to_text(perch.filename()));
  }
  return outcome;
}

std::expected<StopOutcome, std::string> stop(const Home& home, std::optional<std::string_view> id, bool all) {
  if (all) return stop_all(home);
  if (id) return stop_one(home, *id);
  return std::unexpected(std::string("stop requires an ID or --all"));
}

std::expected<StopOutcome, std::string> stop(std::optional<std::string_view> id, bool all) {
  return stop(Home::resolve(), id, all);
}

}  // namespace mox
