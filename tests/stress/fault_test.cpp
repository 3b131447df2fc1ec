// Damaged stores, read-only files, perches vanishing mid-walk and a sender
// killed mid-write: each ends in a clear error or the documented result,
// never in a crash, a lost message or a success that did not happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/perches/list.hpp"
#include "commands/perches/stop.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "stress/stress_support.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MoxRun;
using testing::run_mox;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

class Faults : public testing::TempHome {
 protected:
  Faults() { write(make_perch("p") / "info.json", testing::perch_record("\"4242\"")); }

  fs::path perch() const { return moxery() / "p"; }
  fs::path spool() const { return perch() / "spool.db"; }

  static void expect_error_line(const MoxRun& run, std::string_view text) {
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  // `list --json` succeeds and reports p offline with `pending`.
  static void expect_listed_with(std::uint64_t pending) {
    auto listed = run_mox({"list", "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto offline = json::parse(listed.out).at("offline");
    ASSERT_EQ(offline.size(), 1u) << listed.out;
    EXPECT_EQ(offline[0].at("id"), "p");
    EXPECT_EQ(offline[0].at("pending"), pending);
  }

  // `doctor --json` (with `args`) gives a whole report; its checks by name.
  static std::map<std::string, json> doctor_checks(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"doctor", "--json"});
    auto checked = run_mox(args);
    EXPECT_EQ(checked.err, "");
    auto report = json::parse(checked.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << checked.out;
    std::map<std::string, json> checks;
    if (report.is_discarded()) return checks;
    for (const auto& check : report.at("checks")) checks[check.at("name").get<std::string>()] = check;
    return checks;
  }

  testing::EnvGuard mox_{"MOX", std::nullopt};
  testing::EnvGuard live_{"LIVE", std::nullopt};
};

// A spool.db that is no database: the message it cannot take is an error,
// its bytes stay as they were, and the readers pass over it.
TEST_F(Faults, SpoolThatIsNotADatabase) {
  const std::pair<const char*, std::string> kinds[] = {
      {"text", "this is not a database\n"},
      {"random bytes", random_bytes(8192, 7)},
      {"a bare header", std::string("SQLite format 3\0", 16) + random_bytes(4080, 11)},
  };
  for (const auto& [kind, bytes] : kinds) {
    SCOPED_TRACE(kind);
    write(spool(), bytes);
    expect_error_line(run_mox({"send", "p", "hello"}), "not delivered");
    EXPECT_FALSE(path_exists(perch() / ".has-messages"));
    expect_listed_with(0);
    auto checks = doctor_checks({"--fix"});
    EXPECT_EQ(checks["spool:p"].value("status", ""), "fail");
    EXPECT_TRUE(checks["spool:p"].value("detail", "").starts_with("cannot open spool: "));
    expect_error_line(run_mox({"recv", "p"}), "cannot read the spool of p");
    EXPECT_EQ(read_file(spool()), bytes);
  }
}

// A spool cut short, as a full disk or a bad copy leaves it: whatever send
// says it did must be so.
TEST_F(Faults, TruncatedSpoolNeverTakesAMessageItCannotGiveBack) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(enqueue_message("p", "a", std::string(1000, 'x'), moxery()));
  const auto whole = *read_file(spool());
  for (std::size_t size : {std::size_t{100}, std::size_t{4096}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(size);
    write(spool(), whole.substr(0, size));
    auto sent = run_mox({"send", "p", "after the cut"});
    if (sent.code == 0) {
      auto rows = testing::spool_rows(spool());
      EXPECT_TRUE(std::ranges::any_of(rows, [](const auto& row) { return row.body == "after the cut"; }));
    } else {
      expect_error_line(sent, "not delivered");
    }
    EXPECT_EQ(run_mox({"list", "--json"}).code, 0);
    EXPECT_FALSE(doctor_checks().empty());
  }
}

TEST_F(Faults, SpoolThatIsADirectory) {
  fs::create_directories(spool() / "inside");
  expect_error_line(run_mox({"send", "p", "hello"}), "not delivered");
  expect_listed_with(0);
  EXPECT_EQ(doctor_checks({"--fix"}).count("spool:p"), 0u);
  EXPECT_TRUE(fs::is_directory(spool() / "inside"));
}

// Read-only to everyone but root, who writes regardless: there the test
// would prove nothing and is skipped.
TEST_F(Faults, ReadOnlySpoolOrPerchRefusesNewMessagesAndKeepsTheOld) {
  if (testing::file_permissions_are_ignored(home())) {
    GTEST_SKIP() << "this process writes to read-only files (root), so they cannot be tested here";
  }
  ASSERT_TRUE(enqueue_message("p", "a", "kept", moxery()));
  const std::pair<const char*, fs::path> kinds[] = {{"read-only spool.db", spool()}, {"read-only perch", perch()}};
  for (const auto& [kind, path] : kinds) {
    SCOPED_TRACE(kind);
    const auto before = fs::status(path).permissions();
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    expect_error_line(run_mox({"send", "p", "refused"}), "not delivered");
    auto listed = run_mox({"list", "--json"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(doctor_checks().count("spool:p"), 0u);
    fs::permissions(path, before);
    auto rows = testing::spool_rows(spool());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
  }
}

// The registry is only a way to reach listeners; when it is damaged, sending
// falls back to the spool and the doctor reports it as documented, without
// ever rewriting it.
TEST_F(Faults, RegistryThatIsNotADatabase) {
  const auto registry = moxery() / ".registry";
  const std::pair<const char*, std::string> kinds[] = {
      {"text", "garbage, not a registry\n"},
      {"random bytes", random_bytes(8192, 13)},
  };
  int sent = 0;
  for (const auto& [kind, bytes] : kinds) {
    SCOPED_TRACE(kind);
    write(registry, bytes);
    auto run = run_mox({"send", "p", "via the spool", "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(testing::spool_rows(spool()).size(), static_cast<std::size_t>(++sent));
    auto checks = doctor_checks({"--fix"});
    EXPECT_EQ(checks["registry"].value("detail", ""), "cannot open registry: file is not a database");
    EXPECT_EQ(checks["registry"].value("status", ""), "fail");
    EXPECT_EQ(read_file(registry), bytes);
  }

  fs::remove(registry);
  fs::create_directory(registry);
  EXPECT_EQ(run_mox({"send", "p", "still via the spool"}).code, 0);
  EXPECT_EQ(testing::spool_rows(spool()).size(), static_cast<std::size_t>(++sent));
  auto checks = doctor_checks();
  EXPECT_EQ(checks["registry"].value("status", ""), "fail");
  EXPECT_TRUE(checks["registry"].value("detail", "").starts_with("cannot open registry: "));
}

// What the walk below relies on, without its race: a reader never makes the
// directory of a perch that is gone, while a writer still makes it.
TEST_F(Faults, ReadersOfASpoolNeverMakeAPerchDirectory) {
  auto counted = count_pending("gone", moxery(), PerchDir::MustExist);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().source, SpoolError::Source::Io);
  EXPECT_FALSE(spool_stats("gone", moxery(), PerchDir::MustExist));
  EXPECT_FALSE(path_exists(moxery() / "gone"));
  EXPECT_EQ(count_pending("made", moxery()), 0);
  EXPECT_TRUE(path_exists(moxery() / "made" / "spool.db"));
}

// Perches stopped while list walks the moxery: each is judged by what is
// left of it at that moment, and a removed perch stays removed although the
// walk had its spool open while stop took the directory apart.
TEST_F(Faults, PerchesStoppedWhileListWalks) {
  const int kPerches = testing::scaled(60);
  std::set<std::string> ids;
  for (int i = 0; i < kPerches; ++i) {
    auto id = "gone" + std::to_string(1000 + i);
    // Online without a record and with its mail read, so that stop removes
    // the whole directory (a spool with pending mail would stay).
    write(make_perch(id) / "ready", "");
    ASSERT_TRUE(enqueue_message(id, "a", "hi", moxery()));
    ASSERT_TRUE(take_inbox(Home::resolve(), id)->commit(kShownByRecv));
    ids.insert(id);
  }

  // Two walkers list and one runs the doctor's spool and perch checks, so
  // that some reader has a spool open at almost every moment.
  std::atomic<bool> stopping{true};
  std::atomic<int> walks{0};
  std::vector<std::string> wrong[4];
  auto list_walker = [&](std::vector<std::string>& wrong_here) {
    do {
      auto listed = list(false, false, false);
      ++walks;
      for (const auto& perch : listed.online) {
        if (!ids.count(perch.id) || perch.state != "unknown" || perch.pending > 1) {
          wrong_here.push_back(perch.id + " " + perch.state + " " + std::to_string(perch.pending));
        }
      }
      for (const auto& perch : listed.offline) {
        if (perch.id != "p") wrong_here.push_back("offline " + perch.id);
      }
    } while (stopping);
  };
  auto doctor_walker = [&](std::vector<std::string>& wrong_here) {
    do {
      for (const auto& result : check_spool_capacity()) {
        if (result.status != CheckStatus::Pass) wrong_here.push_back(result.name + ": " + result.detail);
      }
      check_stale_perches(false);
      ++walks;
    } while (stopping);
  };
  std::vector<std::thread> walkers;
  walkers.emplace_back(list_walker, std::ref(wrong[0]));
  walkers.emplace_back(list_walker, std::ref(wrong[1]));
  walkers.emplace_back(doctor_walker, std::ref(wrong[2]));
  for (const auto& id : ids) {
    auto stopped = stop(id, false);
    if (!stopped) wrong[3].push_back("stop " + id + ": " + stopped.error());
  }
  stopping = false;
  for (auto& walker : walkers) walker.join();

  for (const auto& wrong_here : wrong) {
    EXPECT_TRUE(wrong_here.empty()) << wrong_here.size() << " wrong results in " << walks << " walks, first "
                                    << wrong_here.front();
  }
  std::vector<std::string> back;
  for (const auto& id : ids) {
    if (!path_exists(moxery() / id)) continue;
    back.push_back(id);
    for (const auto& entry : fs::directory_iterator(moxery() / id)) {
      back.back() += " " + path_to_text(entry.path().filename());
    }
  }
  EXPECT_TRUE(back.empty()) << back.size() << " stopped perches are still there after " << walks
                            << " walks, first " << back.front();
  EXPECT_TRUE(list(false, false, false).online.empty());
}

// A sender killed at any moment of its work leaves a sound spool that holds
// every message whose send had returned, each once, and takes new ones.
TEST_F(Faults, SenderKilledMidRunLosesNothingItReported) {
  if (platform::is_windows()) {
    GTEST_SKIP() << "under Wine, messages whose send returned in a process ended by TerminateProcess "
                    "are missing afterwards; not yet told apart from a Windows fault on a real system";
  }
  const int kRounds = testing::scaled(4);
  testing::EnvGuard sender_mode("MOX_STRESS_SENDER", "p");
  std::mt19937 generator(29);
  std::set<std::string> reported;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::EnvGuard round_tag("MOX_STRESS_ROUND", "r" + std::to_string(round));
    auto child = platform::Child::start(path_to_text(platform::current_executable()), {}, false);
    ASSERT_TRUE(child) << child.error();
    // The first round dies young, perhaps while the spool is being made;
    // the others once some rows are in, a moment after a random one.
    const std::size_t rows_before_kill = round == 0 ? 0 : 5 + generator() % 40;
    const auto spool_has_rows = [&] {
      if (rows_before_kill == 0) return true;
      try {
        return testing::spool_rows(spool()).size() >= reported.size() + rows_before_kill;
      } catch (const std::exception&) {
        return false;  // not made yet
      }
    };
    EXPECT_TRUE(testing::eventually(spool_has_rows));
    std::this_thread::sleep_for(std::chrono::microseconds(generator() % 5000));
    platform::terminate_process(child->pid());
    auto exit = child->drain_and_wait();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->err, "");

    for (auto& line : testing::complete_lines(exit->out)) reported.insert(line);
    if (!path_exists(spool())) continue;  // killed before the spool was made
    ASSERT_EQ(testing::integrity_check(spool()), "ok");
    std::vector<testing::SpoolRow> rows;
    try {
      rows = testing::spool_rows(spool());
    } catch (const std::exception& e) {
      // Killed after the file was made but before its table: it holds
      // nothing, which is right only while no send has returned.
      EXPECT_TRUE(reported.empty()) << e.what();
      continue;
    }
    std::multiset<std::string> stored;
    for (const auto& row : rows) {
      if (row.from == testing::kSenderId) stored.insert(row.body);
    }
    for (const auto& body : reported) EXPECT_EQ(stored.count(body), 1u) << body;
    for (const auto& body : stored) EXPECT_EQ(stored.count(body), 1u) << body;
  }
  ASSERT_TRUE(enqueue_message("p", "a", "after the kills", moxery()));
  EXPECT_EQ(testing::integrity_check(spool()), "ok");
}

}  // namespace
}  // namespace mox
