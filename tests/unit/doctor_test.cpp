/*
 * Runs each health check against a temporary home prepared for one case, and then the combined
 * report. A test lays out directories, pid files, perch records, registry rows, spools or git
 * worktrees, calls the check with fixing off or on, and compares the results and what is left on
 * disk. The tests share the home, the environment variables and two kinds of process id: the
 * test's own for a live process and dead_pid() for an ended one. Some checks create directories or
 * databases themselves, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/clock.hpp"
#include "base/socket_address.hpp"
#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/doctor/doctor.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/seed_repo.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {

// fix_hint is left out of the comparison, so tests that care about the hint have to compare it on
// its own. The operator stands in namespace mox so that gtest finds it by argument-dependent
// lookup.
bool operator==(const CheckResult& a, const CheckResult& b) {
  return a.name == b.name && a.detail == b.detail && a.status == b.status;
}
// gtest finds this by argument-dependent lookup and prints it for both sides of a failed
// comparison, in place of raw bytes.
void PrintTo(const CheckResult& r, std::ostream* os) {
  *os << "{" << r.name << " | " << r.detail << " | " << to_string(r.status) << "}";
}

namespace {

using testing::dead_pid;
using testing::EnvGuard;
using testing::FakeGit;
using testing::perch_record;

constexpr auto kPass = CheckStatus::Pass;
constexpr auto kWarn = CheckStatus::Warn;
constexpr auto kFail = CheckStatus::Fail;
// The three bytes are the UTF-8 form of the arrow U+2192, written as escapes so that the source's
// encoding does not matter.
const std::string kArrow = " \xe2\x86\x92 ";
const std::string kRestart = " (restart Claude Code to re-run the SessionStart hook)";

std::uint32_t self_pid() { return platform::current_process_id(); }

// Checks that can report several findings return a list; this builds the list with a single
// finding.
std::vector<CheckResult> one(std::string name, std::string detail, CheckStatus status) {
  return {CheckResult{std::move(name), std::move(detail), status}};
}

// Starts with an empty home. A test calls make_layout() only when the five directories should be
// there beforehand, because several checks also work on, or create, a part of the layout.
class Doctor : public testing::TempHome {
 protected:
  void make_layout() {
    for (const char* dir : {"moxery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
      fs::create_directories(home() / dir);
    }
  }

  fs::path status() const { return home() / "status"; }
};

// ---- layout ----------------------------------------------------------------

TEST_F(Doctor, LayoutPassesWithEverySubdirectory) {
  make_layout();
  EXPECT_EQ(check_layout(), (CheckResult{"jarn layout", "all subdirectories present at " + path_to_text(home()), kPass}));
}

TEST_F(Doctor, LayoutNamesWhatIsMissingAndCreatesNothing) {
  // The missing directories are named in a fixed order, and looking at the layout must not create
  // one of them.
  EXPECT_EQ(check_layout(),
            (CheckResult{"jarn layout", "missing: moxery, psyches/tracked, pulses, status, logs_latest", kFail}));
  EXPECT_TRUE(fs::is_empty(home()));

  for (const char* dir : {"moxery", "psyches/tracked", "status"}) fs::create_directories(home() / dir);
  EXPECT_EQ(check_layout(), (CheckResult{"jarn layout", "missing: pulses, logs_latest", kFail}));
  // The check asks whether the name exists, not what it is, so a plain file takes pulses off the
  // list.
  write(home() / "pulses", "a plain file counts");
  EXPECT_EQ(check_layout(), (CheckResult{"jarn layout", "missing: logs_latest", kFail}));
}

// A real home lacks what only other tools make: --fix makes it.
TEST_F(Doctor, LayoutFixCreatesTheMissingDirectories) {
  // The local variable hides the fixture's home(), which is why the path is fetched through this->
  // from here on.
  const Home home(this->home());
  const auto found = check_layout(home, false);
  EXPECT_EQ(found, (CheckResult{"jarn layout", "missing: moxery, psyches/tracked, pulses, status, logs_latest", kFail}));
  EXPECT_EQ(found.fix_hint, "--fix creates them");
  EXPECT_TRUE(fs::is_empty(this->home()));

  // moxery is there before the fix, so the message must name the other four and not claim to have
  // created it.
  fs::create_directories(this->home() / "moxery");
  EXPECT_EQ(check_layout(home, true),
            (CheckResult{"jarn layout",
                         "created psyches/tracked, pulses, status, logs_latest at " + path_to_text(this->home()), kPass}));
  for (const char* dir : {"psyches/tracked", "pulses", "status", "logs_latest"}) {
    EXPECT_TRUE(fs::is_directory(this->home() / dir)) << dir;
  }
  // A second fix finds nothing to do and still passes; the run without fix then shows the plain
  // message for a complete layout.
  EXPECT_EQ(check_layout(home, true).status, kPass);
  EXPECT_EQ(check_layout(home, false).detail, "all subdirectories present at " + path_to_text(this->home()));
}

// ---- environment -------------------------------------------------------------

TEST_F(Doctor, EnvVarsNeedBothPresentEvenIfEmpty) {
  struct Case {
    std::optional<std::string> mox, live;
    CheckResult result;
  };
  // A variable set to an empty text counts as set, so the second case passes while an unset one is
  // named. Both names appear in one finding when both are missing.
  const Case cases[] = {
      {"a", "1", {"env vars", "$MOX and $LIVE both set", kPass}},
      {"", "", {"env vars", "$MOX and $LIVE both set", kPass}},
      {"", std::nullopt, {"env vars", "missing: $LIVE" + kRestart, kWarn}},
      {std::nullopt, "1", {"env vars", "missing: $MOX" + kRestart, kWarn}},
      {std::nullopt, std::nullopt, {"env vars", "missing: $MOX, $LIVE" + kRestart, kWarn}},
  };
  for (const auto& c : cases) {
    // The guards live for one round of the loop, so each case starts from the variables as they
    // were before the test.
    EnvGuard mox("MOX", c.mox);
    EnvGuard live("LIVE", c.live);
    EXPECT_EQ(check_env_vars(), c.result);
  }
}

TEST_F(Doctor, EnvVarThatIsNotUnicodeCountsAsMissing) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows variables are always Unicode";
  // The byte 0xff cannot occur in UTF-8, so the variable is set but has no value that can be read
  // as text.
  EnvGuard mox("MOX", "\xff");
  EnvGuard live("LIVE", "1");
  EXPECT_EQ(check_env_vars(), (CheckResult{"env vars", "missing: $MOX" + kRestart, kWarn}));
}

// ---- wrapper pid files --------------------------------------------------------

TEST_F(Doctor, PidFilesInAnEmptyStatusDirectory) {
  EXPECT_EQ(check_wrapper_pid_files(false),
            one("pid files", "0 wrapper pid files, all alive", kPass));
  // The home started empty, so the check itself made the directory, and did so without fix.
  EXPECT_TRUE(fs::is_directory(status()));
}

TEST_F(Doctor, DeadWrapperIsReportedAndRemovedOnlyUnderFix) {
  auto pid = std::to_string(dead_pid());
  // The line feeds around the number must be ignored, and the finding must quote the number
  // without them.
  write(status() / ".psyche-wrapper-a.pid", "\n" + pid + "\n");
  EXPECT_EQ(check_wrapper_pid_files(false), one("pid:.psyche-wrapper-a.pid", "dead pid " + pid, kWarn));
  EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-a.pid"));
  // With fix the finding stays a warning and gains a suffix: it tells what was found, not the
  // state after the removal.
  EXPECT_EQ(check_wrapper_pid_files(true),
            one("pid:.psyche-wrapper-a.pid", "dead pid " + pid + " -- removed", kWarn));
  EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-a.pid"));
}

TEST_F(Doctor, PidFilesThatAreNotNumbersOrNotWrappersAreIgnored) {
  auto dead = std::to_string(dead_pid());
  // The number has to be decimal digits that fit in 32 bits: 4294967296 is 2 to the 32nd, one more
  // than the largest value. Such a file is skipped, neither counted as a wrapper nor reported as
  // dead.
  for (const char* text : {"abc", "-5", "4294967296", "", "+", "1 2", "0x10"}) {
    write(status() / ".psyche-wrapper-x.pid", text);
    EXPECT_EQ(check_wrapper_pid_files(false),
              one("pid files", "0 wrapper pid files, all alive", kPass))
        << text;
    // The whole directory goes, and the next round's write creates it again.
    fs::remove_all(status());
  }
  // The files hold a dead process id, so a name matched by mistake would show up as a warning. The
  // names differ from the pattern in case, in the leading dot, by an added suffix and by the lack
  // of the prefix.
  for (const char* name : {".psyche-wrapper-a.PID", "psyche-wrapper-a.pid", ".psyche-wrapper-a.pid.bak", "x.pid"}) {
    write(status() / name, dead);
  }
  // An invalid byte before a dead id makes the content unreadable as text, and the next entry has
  // a fitting name but is a directory. Both must be passed over even with fix on.
  write(status() / ".psyche-wrapper-bad.pid", "\xff" + dead);
  fs::create_directories(status() / ".psyche-wrapper-dir.pid");
  EXPECT_EQ(check_wrapper_pid_files(true),
            one("pid files", "0 wrapper pid files, all alive", kPass));
  EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-a.PID"));

  // The part between prefix and suffix may be empty; the name still fits the pattern.
  write(status() / ".psyche-wrapper-.pid", dead);
  EXPECT_EQ(check_wrapper_pid_files(false),
            one("pid:.psyche-wrapper-.pid", "dead pid " + dead, kWarn));
}

TEST_F(Doctor, LiveWrappersAreCountedButNamedOnlyWhenNoneIsDead) {
  // A leading space, a plus sign and a CRLF are accepted around the number, unlike the lone plus
  // sign and the minus sign of the test above.
  write(status() / ".psyche-wrapper-one.pid", " +" + std::to_string(self_pid()) + "\r\n");
  write(status() / ".psyche-wrapper-two.pid", std::to_string(self_pid()));
  EXPECT_EQ(check_wrapper_pid_files(false),
            one("pid files", "2 wrapper pid files, all alive", kPass));
  auto dead = std::to_string(dead_pid());
  // With one dead wrapper the summary gives way to a finding for that file, and the two live ones
  // are no longer mentioned.
  write(status() / ".psyche-wrapper-three.pid", dead);
  EXPECT_EQ(check_wrapper_pid_files(false),
            one("pid:.psyche-wrapper-three.pid", "dead pid " + dead, kWarn));
}

TEST_F(Doctor, UnlistableStatusDirectoryContributesNothing) {
  // A plain file in place of the directory can be neither listed nor created as a directory. The
  // check then returns an empty list instead of a finding.
  write(status(), "a file where the directory should be");
  EXPECT_TRUE(check_wrapper_pid_files(true).empty());
}

// ---- stale perches ------------------------------------------------------------

TEST_F(Doctor, StalePerchesInAnEmptyMoxery) {
  EXPECT_EQ(check_stale_perches(false), one("stale perches", "0 active, 0 stale", kPass));
}

TEST_F(Doctor, PerchIsStaleWhenItsReadyOutlivedPidAndParent) {
  auto dead = dead_pid();
  struct Case {
    const char* what;
    std::optional<std::string> record;
    bool stale;
  };
  // A perch is active if either its process or the parent process lives. A missing record, or a
  // process id written as text, gives no process to ask about and so counts as stale; the text 123
  // is not looked up as a number.
  const Case cases[] = {
      {"pid and parent dead", perch_record(dead, "live", dead), true},
      {"pid dead, no parent", perch_record(dead), true},
      {"no record", std::nullopt, true},
      {"text pid", perch_record(R"("123")"), true},
      {"pid alive", perch_record(self_pid(), "live", dead), false},
      {"pid dead, parent alive", perch_record(dead, "live", self_pid()), false},
  };
  for (const auto& c : cases) {
    // The same id serves every case, so the perch is removed at the end of the round to keep the
    // marker and record of one case out of the next.
    auto perch = make_perch("p");
    write(perch / "ready", "");
    if (c.record) write(perch / "info.json", *c.record);
    // A stale perch gets a finding of its own, while an active one shows only as a number in the
    // summary.
    auto expected = c.stale ? one("perch:p", "stale (pid + parent_pid dead)", kWarn)
                            : one("stale perches", "1 active, 0 stale", kPass);
    EXPECT_EQ(check_stale_perches(false), expected) << c.what;
    EXPECT_TRUE(fs::exists(perch / "ready")) << c.what;
    fs::remove_all(perch);
  }
}

TEST_F(Doctor, FixTakesOnlyTheReadyMarkerOfAStalePerch) {
  auto perch = make_perch("old");
  write(perch / "ready", "");
  write(perch / "info.json", perch_record(dead_pid()));
  auto quiet = make_perch("quiet");  // no ready: never judged
  write(quiet / "info.json", perch_record(dead_pid()));
  // The registry is a plain file beside the perches and must not be counted as one of them.
  write(moxery() / ".registry", "");

  EXPECT_EQ(check_stale_perches(true), one("perch:old", "stale -- removed ready file", kWarn));
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  // Without its marker the old perch is no longer judged, so it counts as neither active nor stale
  // and the second run passes.
  EXPECT_EQ(check_stale_perches(true), one("stale perches", "0 active, 0 stale", kPass));
}

// Perches whose agent left long ago, aged by their files' times.
TEST_F(Doctor, DepartedPerchesAreStaleAfterTheLimitAndFixRemovesOnlyEmptyOnes) {
  if (platform::is_windows()) {
    GTEST_SKIP() << "Windows cannot delete the spool that the removal holds open under its lock";
  }
  const Home home(this->home());
  const auto dead = dead_pid();
  struct Case {
    const char* id;
    int days_ago;
    bool ready_and_alive;  // held by this live process
    int messages;
    bool reported;
    bool removed_by_fix;
  };
  // Against a limit of 30 days, 40 days is too old and 10 is not. Waiting messages do not stop the
  // report but do stop the removal, and a perch held by a live process is not reported however old
  // its files are.
  const Case cases[] = {
      {"old", 40, false, 0, true, true},
      {"recent", 10, false, 0, false, false},
      {"waited-for", 40, false, 2, true, false},
      {"held", 40, true, 0, false, false},
  };
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kDepartedPerchAge).count();
  EXPECT_EQ(limit, 30 * 24 * 60 * 60);
  for (const auto& c : cases) {
    const auto perch = make_perch(c.id);
    write(perch / "info.json", perch_record(c.ready_and_alive ? self_pid() : dead, "capsule"));
    if (c.ready_and_alive) write(perch / "ready", "");
    // The messages are queued before the file times are set back, because queuing works in the
    // same perch.
    for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(enqueue_message(c.id, "bob", "hello", moxery()).has_value());
    write(perch / ".last-seen", "");
    // The times are set last: writing the files gives them the present time, which would make each
    // perch look recently used.
    const auto then = fs::file_time_type::clock::now() - std::chrono::days(c.days_ago);
    for (const char* file : {".last-seen", "info.json"}) fs::last_write_time(perch / file, then);
  }
  // The time is handed to the check as an argument, so that both runs below measure the age from
  // the same moment.
  const auto now = now_unix_seconds();

  auto names = [](const std::vector<CheckResult>& results) {
    std::vector<std::string> found;
    for (const auto& result : results) found.push_back(result.name);
    // The order in which a directory is listed is not fixed, so the names are sorted before they
    // are compared.
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto inspected = check_departed_perches(home, false, now);
  EXPECT_EQ(names(inspected), (std::vector<std::string>{"perch:old", "perch:waited-for"}));
  for (const auto& result : inspected) {
    EXPECT_EQ(result.status, kWarn);
    EXPECT_TRUE(result.detail.starts_with("stale: departed, last seen ")) << result.detail;
    EXPECT_NE(result.detail.find("(40 days ago)"), std::string::npos) << result.detail;
    const bool empty = result.name == "perch:old";
    EXPECT_EQ(result.fix_hint, empty ? "--fix removes the perch" : "");
    // This works in both directions: the perch with messages must name their number, and the empty
    // one must not have that ending.
    EXPECT_EQ(result.detail.ends_with("; 2 messages wait"), !empty) << result.detail;
  }
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(moxery() / c.id)) << c.id;

  const auto fixed = check_departed_perches(home, true, now);
  EXPECT_EQ(names(fixed), (std::vector<std::string>{"perch:old", "perch:waited-for"}));
  // Both perches are reported again under fix, and the suffix tells which was deleted and which
  // was spared.
  for (const auto& result : fixed) {
    EXPECT_TRUE(result.detail.ends_with(result.name == "perch:old" ? " -- removed" : " -- kept")) << result.detail;
  }
  for (const auto& c : cases) EXPECT_EQ(fs::exists(moxery() / c.id), !c.removed_by_fix) << c.id;
  // The spared perch keeps its two messages undelivered; the look at the spool must not use them
  // up.
  EXPECT_EQ(count_pending("waited-for", moxery()), 2);
  EXPECT_TRUE(check_departed_perches(home, false, now).size() == 1u);
}

TEST_F(Doctor, UnreadableMoxery) {
  // With a plain file in place of the moxery, the perch check gives a warning while the spool
  // check returns no finding at all.
  write(moxery(), "a file where the directory should be");
  EXPECT_EQ(check_stale_perches(true), one("stale perches", "could not read moxery directory", kWarn));
  EXPECT_TRUE(check_spool_capacity().empty());
}

// ---- registry -----------------------------------------------------------------

class DoctorRegistry : public Doctor {
 protected:
  // The registry lies directly in moxery, and the tests that write or open that file need the
  // directory first.
  DoctorRegistry() { fs::create_directories(moxery()); }

  // ASSERT needs a function returning void, and a failure leaves this helper only; the test that
  // called it goes on.
  void add(std::string_view id, std::string_view address, std::uint32_t pid) {
    auto done = register_agent(id, address, pid, "t", moxery());
    ASSERT_TRUE(done) << done.error().message;
  }

  void execute(const std::string& sql) {
    auto registry = open_registry(moxery());
    ASSERT_TRUE(registry);
    auto done = registry->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // A local listener whose address accepts connections (the system
  // completes them from the backlog without accept()).
  platform::TcpListener listen_on(const char* address) {
    // Port 0 lets the system choose a free port, so callers must ask local_address() for the real
    // one. A failure throws, since ASSERT cannot be used in a function that returns a value.
    auto listener = platform::TcpListener::bind(*parse_socket_address(address), 8);
    if (!listener) throw std::runtime_error("cannot listen: " + listener.error());
    return std::move(*listener);
  }

  static CheckResult registry(std::string detail, CheckStatus status = kPass) {
    return {"registry", std::move(detail), status};
  }
};

// Having no file is a normal state and passes; even with fix the check must not create a database
// just by looking.
TEST_F(DoctorRegistry, WithoutARegistryFile) {
  EXPECT_EQ(check_registry(true), registry("no registry database (normal if never used TCP)"));
  EXPECT_FALSE(fs::exists(moxery() / ".registry"));
}

// Bytes that are no database serve neither listen nor send: a failure, in
// SQLite's words, not a pass.
TEST_F(DoctorRegistry, FileThatIsNoDatabaseFails) {
  // The file needs some content, because SQLite takes a file of zero bytes for a valid empty
  // database.
  write(moxery() / ".registry", "these bytes are not a database, not even close to one....................");
  EXPECT_EQ(check_registry(false), registry("cannot open registry: file is not a database", CheckStatus::Fail));
}

TEST_F(DoctorRegistry, FileWithoutAnAgentsTable) {
  {
    // The block closes the connection before the check opens the file. The table has another name,
    // so the file is a real database that lacks just the expected one.
    auto db = db::Connection::open(moxery() / ".registry");
    ASSERT_TRUE(db && db->execute("CREATE TABLE other (x)"));
  }
  EXPECT_EQ(check_registry(true), registry("empty registry (no agents table)"));
}

TEST_F(DoctorRegistry, FileThatCannotBeOpened) {
  // A directory under the registry's name exists but cannot be opened as a database. The test
  // compares the start of the message, as the rest comes from the database library.
  fs::create_directories(moxery() / ".registry");
  auto result = check_registry(false);
  EXPECT_EQ(result.name, "registry");
  EXPECT_EQ(result.status, kFail);
  EXPECT_TRUE(result.detail.starts_with("cannot open registry: ")) << result.detail;
}

TEST_F(DoctorRegistry, NoEntriesWhenNoRowCanBeRead) {
  // Opening the registry is what counts here: it creates the file and its table, so the check
  // finds a registry without rows instead of no registry.
  execute("SELECT 1");
  EXPECT_EQ(check_registry(false), registry("no entries"));
  // Each row has one field that cannot be used: a negative process id, a text one, an address that
  // is a blob, an id of 2 to the 32nd and a fraction. Such rows are skipped, neither counted as
  // stale nor named.
  execute("INSERT INTO agents VALUES ('a', '127.0.0.1:1', -1, 't'), ('b', '127.0.0.1:1', 'abc', 't'),"
          " ('c', X'00', 1, 't'), ('d', '127.0.0.1:1', 4294967296, 't'), ('e', '127.0.0.1:1', 1.5, 't')");
  EXPECT_EQ(check_registry(true), registry("no entries"));
}

TEST_F(DoctorRegistry, LiveAndReachableEntriesAreHealthy) {
  // The listener has to stay in scope until the check has run, since its destruction would close
  // the port and make the entry unreachable.
  auto v4 = listen_on("127.0.0.1:0");
  add("alice", to_text(v4.local_address()), self_pid());
  // A machine may lack IPv6, so a failed bind is allowed and the expected number of entries is 2
  // or 1 accordingly.
  auto v6 = platform::TcpListener::bind(*parse_socket_address("[::1]:0"), 8);
  if (v6) add("bob", to_text(v6->local_address()), self_pid());
  auto entries = std::to_string(v6 ? 2 : 1);
  EXPECT_EQ(check_registry(true), registry(entries + " entries, all healthy"));
}

TEST_F(DoctorRegistry, UnreachableEntryOfALiveProcessIsStaleButNotSwept) {
  // This text is no address that could be connected to, while the process in the same row is
  // alive.
  add("alice", "nowhere", self_pid());
  EXPECT_EQ(check_registry(false), registry("0 alive, 1 stale", kWarn));
  EXPECT_EQ(check_registry(true), registry("0 alive, 1 stale -- cleaned", kWarn));
  // The sweep goes by the process and not by the address, so the row is still there after the run
  // with fix.
  EXPECT_EQ(agent_address("alice", moxery()), "nowhere");
}

TEST_F(DoctorRegistry, FixSweepsTheEntriesOfDeadProcesses) {
  auto listener = listen_on("127.0.0.1:0");
  auto address = to_text(listener.local_address());
  add("healthy", address, self_pid());
  // The dead process's row has an address that does accept connections, so it is stale on account
  // of its process alone.
  add("dead", address, dead_pid());
  EXPECT_EQ(check_registry(false), registry("1 alive, 1 stale", kWarn));
  // The run without fix must leave the stale row in place.
  EXPECT_EQ(agent_address("dead", moxery()), address);
  EXPECT_EQ(check_registry(true), registry("1 alive, 1 stale -- cleaned", kWarn));
  EXPECT_FALSE(agent_address("dead", moxery()));
  EXPECT_EQ(check_registry(true), registry("1 entries, all healthy"));
}

// ---- spool capacity -------------------------------------------------------------

class DoctorSpools : public Doctor {
 protected:
  // `count` messages whose bodies total `length` characters, each character
  // two bytes long in UTF-8.
  void fill(std::string_view id, std::size_t count, std::size_t length) {
    auto spool = open_spool(id, moxery());
    ASSERT_TRUE(spool) << spool.error().message;
    // One transaction around the loop saves a separate commit, with its write to disk, for each
    // message.
    ASSERT_TRUE(spool->execute("BEGIN"));
    for (std::size_t i = 0; i < count; ++i) {
      // The remainder of the division goes to the first message so that the total is exact: 512000
      // over 101 messages gives 5069 each with 31 left over, so the first has 5100 characters.
      std::size_t chars = length / count + (i == 0 ? length % count : 0);
      std::string body;
      // Each character takes two bytes, so 512000 characters are 1024000 bytes. That this still
      // lies within the limit shows that characters are counted.
      for (std::size_t c = 0; c < chars; ++c) body += "\xc3\xa9";
      auto insert = spool->prepare(
          "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', ?1, 0, ?2)");
      ASSERT_TRUE(insert);
      // Every second message is marked as delivered. The expected numbers include those, so the
      // check measures the whole table and not just what waits.
      ASSERT_TRUE(insert->bind(1, body).bind(2, std::int64_t(i % 2)).run());
    }
    ASSERT_TRUE(spool->execute("COMMIT"));
  }

  static std::vector<CheckResult> within_limits() { return one("spool capacity", "all spools within limits", kPass); }
  // The unit and the advice are added here, so the callers' texts end in the bare number of
  // kilobytes.
  static std::vector<CheckResult> reported(const std::string& id, const std::string& detail) {
    return one("spool:" + id, detail + "KB -- consider draining", kWarn);
  }
};

TEST_F(DoctorSpools, EmptyMoxeryAndEmptyPerches) {
  EXPECT_EQ(check_spool_capacity(), within_limits());
  auto perch = make_perch("fresh");
  EXPECT_EQ(check_spool_capacity(), within_limits());
  EXPECT_TRUE(fs::exists(perch / "spool.db"));  // opening it for statistics made it
}

TEST_F(DoctorSpools, LimitsAreStrictOnCountAndLength) {
  struct Case {
    std::size_t count, length;
    std::vector<CheckResult> results;
  };
  // A spool is reported above 100 messages or above 512000 characters; exactly at both limits it
  // passes. The size is divided by 1024 and rounded, so 512001 still shows as 500. A half goes to
  // the even neighbour, which is why 1536 and 2560 both show 2.
  const Case cases[] = {
      {100, 512000, within_limits()},
      {101, 512000, reported("p", "101 messages, 500")},
      {100, 512001, reported("p", "100 messages, 500")},
      {101, 1536, reported("p", "101 messages, 2")},   // 1.5 goes to 2
      {101, 2560, reported("p", "101 messages, 2")},   // 2.5 goes to 2
      {101, 3584, reported("p", "101 messages, 4")},   // 3.5 goes to 4
      {150, 2048, reported("p", "150 messages, 2")},
      {101, 0, reported("p", "101 messages, 0")},
  };
  for (const auto& c : cases) {
    make_perch("p");
    fill("p", c.count, c.length);
    EXPECT_EQ(check_spool_capacity(), c.results) << c.count << " / " << c.length;
    // The next case uses the same id and must start with an empty spool, or the messages would add
    // up.
    fs::remove_all(moxery() / "p");
  }
}

TEST_F(DoctorSpools, OnlyOversizedSpoolsAreNamed) {
  make_perch("small");
  fill("small", 3, 30);
  make_perch("big");
  fill("big", 150, 2048);
  // A plain file in moxery is no perch, even though its text names one; it must lead neither to a
  // second finding nor to a spool.
  write(moxery() / ".session-cache", "k\tbig\n");
  EXPECT_EQ(check_spool_capacity(), reported("big", "150 messages, 2"));
}

TEST_F(DoctorSpools, ASpoolThatIsNoDatabaseFails) {
  // These bytes make the check fail, where an oversized spool only gives a warning; the perch is
  // named in both.
  write(make_perch("broken") / "spool.db", "these bytes are not a database, not even close to one....................");
  EXPECT_EQ(check_spool_capacity(), one("spool:broken", "cannot open spool: file is not a database", CheckStatus::Fail));
}

TEST_F(DoctorSpools, PerchWhoseNameIsNotTextIsPassedOver) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows names are UTF-16";
  // The byte 0xff is not valid UTF-8. A lossy conversion would replace it by U+FFFD, the bytes ef
  // bf bd of the name tested below.
  fs::create_directories(moxery() / "bad\xff");
  EXPECT_EQ(check_spool_capacity(), within_limits());
  // Its id as text names another directory, which must not come into being.
  EXPECT_FALSE(fs::exists(moxery() / "bad\xef\xbf\xbd"));
  EXPECT_FALSE(fs::exists(moxery() / "bad\xff" / "spool.db"));
}

// ---- tracked --------------------------------------------------------------------

TEST_F(Doctor, TrackedWithoutGit) {
  // With an empty PATH git cannot be found. Fix cannot help with that, so both runs give the same
  // failure.
  EnvGuard no_path("PATH", "");
  const auto missing = one("tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional).", kFail);
  EXPECT_EQ(check_tracked(false), missing);
  EXPECT_EQ(check_tracked(true), missing);
}

TEST_F(Doctor, TrackedWithoutSeed) {
  // The script has an answer for --version and nothing else, and the home has no seed directory.
  // This state passes, even though nothing is versioned yet.
  FakeGit fake("--version|out git version 2");
  EXPECT_EQ(check_tracked(true), one("tracked", "not yet initialized (will auto-init on first commune/signoff)", kPass));
}

TEST_F(Doctor, TrackedGivesNothingWhenEveryListingFails) {
  write(home() / "psyches" / "tracked" / "seed" / "HEAD", "ref: refs/heads/main\n");
  // Commands on worktrees sleep for 30 s and so run out of git's time limit. The list stays empty:
  // not even the seed is reported, although its HEAD file is there.
  FakeGit fake("--version|out git version 2\nworktree|sleep 30000");
  EXPECT_TRUE(check_tracked(true).empty());
}

TEST_F(Doctor, TrackedReportsAFailedPrune) {
  if (platform::is_windows()) GTEST_SKIP() << "under Wine a process can take longer to start than git's 500 ms limit";
  // The HEAD file alone makes the directory count as an initialized seed; everything else about
  // the repository comes from the scripted answers.
  write(home() / "psyches" / "tracked" / "seed" / "HEAD", "ref: refs/heads/main\n");
  // Real line feeds part the rules of the script, while a doubled \\n reaches the fake as two
  // characters inside an answer. The listing and the dry run both name a-gone, and the expected
  // result has it once. The real prune then fails with a text on its error output.
  FakeGit fake(
      "--version|out git version 2\n"
      "worktree list|out worktree /t/seed\\nbare\\n\\nworktree /t/a-gone\\nprunable gone\\n\n"
      "worktree prune --dry-run|out Removing worktrees/a-gone: gone\n"
      "worktree prune --expire=now|err fatal: cannot lock\\n");
  auto seed = path_to_text(seed_dir());
  const std::vector<CheckResult> found{
      {"tracked", "seed initialized at " + seed, kPass},
      {"tracked", "orphan worktree at seed/worktrees/a-gone (run --fix to prune)", kWarn},
  };
  EXPECT_EQ(check_tracked(false), found);
  auto fixed = found;
  // The failure comes after the earlier findings, which stay as they were, and it is a warning
  // that carries git's own words.
  fixed.push_back({"tracked", "prune failed: git: nonzero exit: fatal: cannot lock", kWarn});
  EXPECT_EQ(check_tracked(true), fixed);
}

class DoctorTrackedRepo : public Doctor {
 protected:
  void SetUp() override {
    // The skip stands in SetUp because gtest then leaves out the test's body, so repo() is not
    // called on an empty optional. The repository is made late for the same reason: its
    // constructor runs git and would throw.
    if (!testing::real_git_available()) GTEST_SKIP() << "git cannot be run here";
    repo_.emplace();
  }
  testing::SeedRepo& repo() { return *repo_; }
  std::string seed_text() const { return path_to_text(repo_->seed()); }

 private:
  std::optional<testing::SeedRepo> repo_;
};

TEST_F(DoctorTrackedRepo, SeedAndCleanAgent) {
  // The prefix of the directory tells the kind: a- stands for an agent and p- for a project. The
  // finding's name uses the rest, here alice, and its detail also shows the branch.
  repo().add_worktree("a-alice", "a-alice");
  EXPECT_EQ(check_tracked(false), (std::vector<CheckResult>{
                                      {"tracked", "seed initialized at " + seed_text(), kPass},
                                      {"tracked:agent:alice", "alice" + kArrow + "a-alice" + kArrow + "clean", kPass},
                                  }));
}

TEST_F(DoctorTrackedRepo, DirtyProjectWarnsAndLocalCommitsPass) {
  auto web = repo().add_worktree("p-web", "p-web");
  // The two files were never added to git, yet each counts as modified, which gives the 2 in the
  // expected text.
  write(web / "a.txt", "a");
  write(web / "b.txt", "b");
  // Three empty commits on top of main leave the files clean, so the worktree passes and its
  // detail shows the number of commits.
  testing::SeedRepo::commit(repo().add_worktree("a-bob", "a-bob"), 3);
  auto results = check_tracked(false);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (CheckResult{"tracked", "seed initialized at " + seed_text(), kPass}));
  // The seed comes first by rule and is compared by its position; the worktrees after it have no
  // order to rely on and are sorted by name.
  std::sort(results.begin() + 1, results.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(results[1], (CheckResult{"tracked:agent:bob", "bob" + kArrow + "a-bob" + kArrow + "3 local", kPass}));
  EXPECT_EQ(results[2],
            (CheckResult{"tracked:project:web", "web" + kArrow + "p-web" + kArrow + "dirty (2 modified)", kWarn}));
}

TEST_F(DoctorTrackedRepo, OrphansAreReportedAndPrunedOnlyUnderFix) {
  // Deleting the directory without telling git leaves the worktree's entry in the seed, and that
  // entry is the orphan.
  fs::remove_all(repo().add_worktree("a-carol", "a-carol"));
  fs::remove_all(repo().add_worktree("p-old", "p-old"));
  auto orphans = [](const std::vector<CheckResult>& results) {
    std::vector<std::string> details;
    for (const auto& r : results) {
      if (r.detail.starts_with("orphan")) details.push_back(r.detail);
    }
    std::sort(details.begin(), details.end());
    return details;
  };
  const std::vector<std::string> both{"orphan worktree at seed/worktrees/a-carol (run --fix to prune)",
                                      "orphan worktree at seed/worktrees/p-old (run --fix to prune)"};
  // The check is run twice without fix, since a first run that pruned would show only in the
  // second.
  EXPECT_EQ(orphans(check_tracked(false)), both);
  EXPECT_EQ(orphans(check_tracked(false)), both);  // nothing was pruned

  auto fixed = check_tracked(true);
  // The run with fix still lists both orphans as it found them and adds the number pruned as its
  // last result.
  EXPECT_EQ(orphans(fixed), both);
  EXPECT_EQ(fixed.back(), (CheckResult{"tracked", "pruned 2 orphan worktree(s)", kPass}));
  // After the prune only the line for the seed is left, without a summary for zero orphans.
  EXPECT_EQ(check_tracked(true), one("tracked", "seed initialized at " + seed_text(), kPass));
}

TEST_F(DoctorTrackedRepo, OrphanOnlyThePruneReportsIsFoundAndPruned) {
  auto junk = repo().seed() / "worktrees" / "junk";  // no gitdir file: not in git's list
  fs::create_directories(junk);
  const CheckResult seed{"tracked", "seed initialized at " + seed_text(), kPass};
  const CheckResult orphan{"tracked", "orphan worktree at seed/worktrees/junk (run --fix to prune)", kWarn};
  EXPECT_EQ(check_tracked(false), (std::vector<CheckResult>{seed, orphan}));
  // The hint to run --fix stays in the finding even in the run that does the pruning; the summary
  // after it counts the one entry.
  EXPECT_EQ(check_tracked(true),
            (std::vector<CheckResult>{seed, orphan, {"tracked", "pruned 1 orphan worktree(s)", kPass}}));
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_EQ(check_tracked(true), (std::vector<CheckResult>{seed}));
}

// ---- the report -------------------------------------------------------------------

std::vector<std::string> names_of(const DoctorOutcome& outcome) {
  std::vector<std::string> names;
  for (const auto& check : outcome.checks) names.push_back(check.name);
  return names;
}

TEST_F(Doctor, HealthyHomeRunsTheChecksInOrder) {
  make_layout();
  EnvGuard mox("MOX", "me");
  EnvGuard live("LIVE", "1");
  // A fake git keeps the last check independent of the machine; without a seed in the home that
  // check gives a single pass.
  FakeGit fake("--version|out git version 2");
  auto outcome = doctor(false);
  EXPECT_EQ(names_of(outcome), (std::vector<std::string>{"jarn layout", "env vars", "stale perches", "registry",
                                                         "pid files", "spool capacity", "tracked"}));
  // The outcome holds the status as text, not as the enumeration that the single checks return.
  for (const auto& check : outcome.checks) EXPECT_EQ(check.status, "pass") << check.name << ": " << check.detail;
  EXPECT_EQ(outcome.pass_count, 7u);
  EXPECT_EQ(outcome.warn_count, 0u);
  EXPECT_EQ(outcome.fail_count, 0u);
}

TEST_F(Doctor, FirstRunOnAFreshHomeCreatesMoxeryAndStatus) {
  EnvGuard no_path("PATH", "");  // git missing: nothing creates the tracked directory
  EnvGuard mox("MOX", std::nullopt);
  EnvGuard live("LIVE", std::nullopt);
  auto first = doctor(false);
  // The tests below index the list and take its last element, so a list that is too short has to
  // end the test here.
  ASSERT_GE(first.checks.size(), 4u);
  EXPECT_EQ(first.checks[0].name, "jarn layout");
  EXPECT_EQ(first.checks[0].status, "fail");
  EXPECT_EQ(first.checks[0].detail, "missing: moxery, psyches/tracked, pulses, status, logs_latest");
  EXPECT_EQ(first.checks[1].name, "env vars");
  EXPECT_EQ(first.checks[1].status, "warn");
  EXPECT_EQ(first.checks.back().name, "tracked");
  EXPECT_EQ(first.checks.back().status, "fail");
  EXPECT_EQ(first.pass_count + first.warn_count + first.fail_count, first.checks.size());
  // The two failures are the layout and the missing git; the one warning is for the variables,
  // which share a finding.
  EXPECT_EQ(first.fail_count, 2u);
  EXPECT_EQ(first.warn_count, 1u);

  auto second = doctor(false);
  // The layout is checked before the others, so the first run still named moxery and status. The
  // later checks of that run created them, and the second run no longer misses them.
  EXPECT_EQ(second.checks[0].detail, "missing: psyches/tracked, pulses, logs_latest");
}

TEST_F(Doctor, EveryResultIsCountedAndFixRepairsInOneRun) {
  make_layout();
  EnvGuard mox("MOX", "me");
  EnvGuard live("LIVE", "1");
  FakeGit fake("--version|out git version 2");
  auto dead = dead_pid();
  for (const char* id : {"s1", "s2", "s3"}) {
    auto perch = make_perch(id);
    write(perch / "ready", "");
    write(perch / "info.json", perch_record(dead, "live", dead));
  }
  // The entry is stale twice over: its address cannot be reached and its process is dead. The dead
  // process is what allows the sweep to take it.
  ASSERT_TRUE(register_agent("gone", "nowhere", dead, "t", moxery()));
  write(status() / ".psyche-wrapper-w.pid", std::to_string(dead));

  auto inspected = doctor(false);
  // The nine are one result each for layout, variables, registry, pid file, spools and git, and
  // three for the perches. Layout, variables, spools and git are the four that pass.
  EXPECT_EQ(inspected.checks.size(), 9u);
  EXPECT_EQ(inspected.warn_count, 5u);  // three perches, the registry, the pid file
  EXPECT_EQ(inspected.pass_count, 4u);
  EXPECT_EQ(inspected.fail_count, 0u);
  EXPECT_TRUE(fs::exists(moxery() / "s1" / "ready"));
  EXPECT_TRUE(agent_address("gone", moxery()));
  EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-w.pid"));

  auto fixed = doctor(true);
  // The warnings are the same five as before, because each check reports what it found before
  // repairing it. The lines below show that the repairs were made in this very run.
  EXPECT_EQ(fixed.warn_count, 5u);
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_FALSE(fs::exists(moxery() / id / "ready")) << id;
  EXPECT_FALSE(agent_address("gone", moxery()));
  EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-w.pid"));

  auto after = doctor(false);
  // A third run is needed to see the repaired state: the three perches fall back to one summary,
  // and every result passes.
  EXPECT_EQ(after.warn_count, 0u);
  EXPECT_EQ(after.pass_count, after.checks.size());
}

}  // namespace
}  // namespace mox
