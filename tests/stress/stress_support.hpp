// What the concurrency, fault and hostile-input tests share: their size, a
// look into a spool from outside the library, and the sender child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mox::testing {

// The multiplier of every size in these tests: MOX_STRESS_SCALE when it holds
// a whole number of 1 or more, else 1. scripts/stress runs them larger.
int stress_scale();

// `base` times the scale.
int scaled(int base);

struct SpoolRow {
  std::int64_t id;
  std::string from;
  std::string body;
};

// Every row of the spool file, in id order, read on a connection of the
// test's own (no schema statements, no journal mode). Throws when the file
// cannot be read.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& spool_file);

// The answer of PRAGMA integrity_check ("ok" for a sound file), or the error.
std::string integrity_check(const std::filesystem::path& database);

// Whether this process may write to a file whose permissions forbid it, as
// root (or a process with CAP_DAC_OVERRIDE) may: read-only files then prove
// nothing. Found out by trying, in a directory of the test's own.
bool file_permissions_are_ignored(const std::filesystem::path& scratch_dir);

// Whether this build's processes (mox and this test, built alike) hold what a
// plain build would: a sanitizer's shadow memory and quarantine multiply it,
// so a bound on peak memory is checked only where this is true. The figures
// are printed either way.
bool memory_is_plain();

// The sender child: this test program, started with MOX_STRESS_SENDER=<perch>
// and MOX_STRESS_ROUND=<round> in its environment, sends numbered messages
// "<round>-0", "<round>-1", ... from kSenderId to that perch with mox::send
// and writes each one's body on a line of its own once send has returned it
// queued. It never stops by itself before kSenderLimit messages or two
// minutes; the test kills it.
inline constexpr std::string_view kSenderId = "killed-sender";
inline constexpr int kSenderLimit = 1000000;

// The lines the sender wrote, the last one only when it is complete.
std::vector<std::string> complete_lines(std::string_view out);

}  // namespace mox::testing
