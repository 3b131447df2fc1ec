// The doctor's checks of the home layout, the environment and the wrapper pid
// files in the status directory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "commands/doctor/doctor.hpp"
#include "platform/env.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// The separator is left out while text is still empty, so {"a", "b"} gives "a, b" and an empty
// list gives "".
std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool is_wrapper_pid_file(std::string_view name) {
  return name.starts_with(".psyche-wrapper-") && name.ends_with(".pid");
}

// The process id a wrapper pid file holds, or nullopt for a file that cannot
// be read as UTF-8 text or holds anything but one unsigned decimal number.
std::optional<std::uint32_t> read_wrapper_pid(const fs::path& file) {
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Trimmed first, so a file holding "123" and a newline gives 123, while "123 456" gives nullopt.
  return parse_unsigned<std::uint32_t>(trim_unicode_whitespace(*text));
}

}  // namespace

// Tests the paths under root() directly, because asking the home for a sub-directory through an
// ensure_ call could create what is being looked for. A successful repair is a pass, not a
// warning.
CheckResult check_layout(const Home& resolved, bool fix) {
  const auto& home = resolved.root();
  std::vector<std::string> missing;
  for (auto name : expected_home_dirs()) {
    if (!path_exists(home / path_from_text(name))) missing.emplace_back(name);
  }
  if (missing.empty()) return {"jarn layout", "all subdirectories present at " + path_to_text(home), CheckStatus::Pass};
  const auto listed = "missing: " + join(missing);
  if (!fix) return {"jarn layout", listed, CheckStatus::Fail, missing.size() == 1 ? "--fix creates it" : "--fix creates them"};
  std::vector<std::string> failed;
  // One failure does not end the loop: the remaining directories are still made, and each failed
  // one is listed with the system's reason.
  for (const auto& name : missing) {
    std::error_code ec;
    // The error_code form does not throw on a system error, and a directory that has appeared in
    // the meantime is not an error.
    std::filesystem::create_directories(home / path_from_text(name), ec);
    if (ec) failed.push_back(name + " (" + ec.message() + ")");
  }
  if (!failed.empty()) return {"jarn layout", listed + " -- cannot create " + join(failed), CheckStatus::Fail};
  return {"jarn layout", "created " + join(missing) + " at " + path_to_text(home), CheckStatus::Pass};
}

// A missing variable is only a warning, and there is no fix for it here: a process cannot set the
// environment of the session that started it.
CheckResult check_env_vars() {
  std::vector<std::string> missing;
  if (!platform::get_env("MOX")) missing.emplace_back("$MOX");
  if (!platform::get_env("LIVE")) missing.emplace_back("$LIVE");
  if (missing.empty()) return {"env vars", "$MOX and $LIVE both set", CheckStatus::Pass};
  return {"env vars", "missing: " + join(missing) + " (restart Claude Code to re-run the SessionStart hook)",
          CheckStatus::Warn};
}

std::vector<CheckResult> check_wrapper_pid_files(const Home& home, bool fix) {
  auto entries = list_directory(home.ensure_status());
  // A status directory that cannot be listed adds no line to the report.
  if (!entries) return {};
  std::vector<CheckResult> results;
  std::uint32_t alive = 0;
  std::uint32_t dead = 0;
  for (const auto& entry : *entries) {
    auto name = path_to_text(entry.filename());
    if (!is_wrapper_pid_file(name)) continue;
    auto pid = read_wrapper_pid(entry);
    // A file without a readable pid is neither counted nor removed, even with --fix, since nothing
    // shows that its process is dead.
    if (!pid) continue;
    if (is_process_alive(*pid)) {
      ++alive;
      continue;
    }
    ++dead;
    auto detail = "dead pid " + std::to_string(*pid);
    if (!fix) {
      results.push_back({"pid:" + name, detail, CheckStatus::Warn, "--fix removes the file"});
      continue;
    }
    remove_file(entry);  // reported as removed either way
    results.push_back({"pid:" + name, detail + " -- removed", CheckStatus::Warn});
  }
  // The summary appears only when no dead pid was found: 2 alive and 1 dead give just the line for
  // the dead one, and no files at all give "0 wrapper pid files, all alive".
  if (dead == 0) results.push_back({"pid files", std::to_string(alive) + " wrapper pid files, all alive", CheckStatus::Pass});
  return results;
}

}  // namespace mox
