/*
 * Holds what the stress tests share, and turns the test program itself into a message sender when
 * the environment asks for it. That role is taken while a namespace-scope constant is initialized,
 * so such a process sends, prints and exits without running a test. Its output is meant for
 * complete_lines, which leaves out a line that a kill cut short. The database readers open a fresh
 * connection on each call; spool_rows throws on failure, whereas integrity_check returns the error
 * text as its answer.
 */
#include "stress/stress_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/decimal.hpp"
#include "commands/ambient.hpp"
#include "commands/messaging/send.hpp"
#include "platform/env.hpp"
#include "stores/sqlite.hpp"

namespace fs = std::filesystem;

namespace mox::testing {
namespace {

// Started as the sender child, this program sends until it is killed (or,
// should nobody kill it, until its limits run out) and never runs a test.
[[noreturn]] void run_sender(const std::string& target, const std::string& round) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; i < kSenderLimit && std::chrono::steady_clock::now() < deadline; ++i) {
    const auto body = round + "-" + std::to_string(i);
    auto sent = send(target, kSenderId, body);
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().c_str());
      std::_Exit(1);
    }
    if (sent->status != SendStatus::Queued) {
      std::fprintf(stderr, "send of %s was not queued\n", body.c_str());
      std::_Exit(2);
    }
    // Printed only after send has returned Queued, so a body in the output is always an
    // acknowledged one. A kill between the two steps leaves a queued message that was never
    // printed.
    std::fprintf(stdout, "%s\n", body.c_str());
    // Output to a pipe is buffered in full by default; without a flush per line, a kill would take
    // acknowledged bodies with it.
    std::fflush(stdout);
  }
  std::_Exit(0);
}

[[maybe_unused]] const bool kRunAsSender = [] {
  if (auto target = platform::get_env("MOX_STRESS_SENDER")) {
    run_sender(*target, platform::get_env("MOX_STRESS_ROUND").value_or("0"));
  }
  return false;
}();

db::Connection open_or_throw(const fs::path& database) {
  auto connection = db::Connection::open(database);
  if (!connection) throw std::runtime_error("cannot open " + database.string() + ": " + connection.error().message);
  return std::move(*connection);
}

}  // namespace

int stress_scale() {
  auto text = platform::get_env("MOX_STRESS_SCALE");
  if (!text) return 1;
  auto scale = parse_unsigned<std::uint32_t>(*text);
  // A value above 1000 falls back to 1 and is not clamped: "1000" gives 1000, "1001" gives 1. The
  // ceiling also keeps the product in scaled() within an int for bases up to about two million.
  return scale && *scale >= 1 && *scale <= 1000 ? static_cast<int>(*scale) : 1;
}

int scaled(int base) { return base * stress_scale(); }

std::vector<SpoolRow> spool_rows(const fs::path& spool_file) {
  auto spool = open_or_throw(spool_file);
  auto query = spool.prepare("SELECT id, from_id, body FROM messages ORDER BY id");
  if (!query) throw std::runtime_error("cannot read " + spool_file.string() + ": " + query.error().message);
  std::vector<SpoolRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) throw std::runtime_error("cannot read " + spool_file.string() + ": " + row.error().message);
    if (!*row) return rows;
    rows.push_back(SpoolRow{query->column_int64(0), query->column_text(1).value_or("<not text>"),
                            query->column_text(2).value_or("<not text>")});
  }
}

std::string integrity_check(const fs::path& database) {
  auto connection = db::Connection::open(database);
  if (!connection) return connection.error().message;
  auto check = connection->prepare("PRAGMA integrity_check");
  if (!check) return check.error().message;
  std::string answer;
  for (;;) {
    auto row = check->step();
    if (!row) return row.error().message;
    if (!*row) return answer;
    // A damaged file can yield several rows, joined here by newlines, so the answer equals "ok"
    // only when that is the sole row.
    answer += (answer.empty() ? "" : "\n") + check->column_text(0).value_or("?");
  }
}

// GCC announces sanitizers by macro, Clang through __has_feature. The second test is nested
// because a compiler without __has_feature could not parse it in the same condition.
bool memory_is_plain() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

bool file_permissions_are_ignored(const fs::path& scratch_dir) {
  const auto probe = scratch_dir / "permission-probe";
  { std::ofstream(probe) << "x"; }
  fs::permissions(probe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Append mode leaves the probe's content alone; only whether the open succeeds counts.
  const bool writable = std::ofstream(probe, std::ios::app).is_open();
  std::error_code ec;
  // Write permission is restored first because Windows refuses to delete a read-only file.
  fs::permissions(probe, fs::perms::owner_all, ec);
  fs::remove(probe, ec);
  return writable;
}

std::vector<std::string> complete_lines(std::string_view out) {
  std::vector<std::string> lines;
  // "a\nb\nc" gives "a" and "b"; the unfinished "c" is dropped, while an empty line is kept.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(out.substr(start, end - start));
  }
  return lines;
}

}  // namespace mox::testing
