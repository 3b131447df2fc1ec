/*
 * Checks the SQLite spool of a perch: its schema and migration, the rule for what is pending, the
 * marker file beside it and enqueueing by two writers at once. The fixture's SQL helpers open the
 * database file directly, without open_spool, so a test can lay down old tables or odd rows and
 * look at what is stored. The store's calls that take an id open the spool themselves, creating or
 * migrating it on the way. The program also serves as its own child process in the two-process
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/fatal.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/ambient.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

// Run with MOX_TEST_ENQUEUE_CHILD=<count>, this test program is the second
// process of the concurrent-enqueue test: it queues <count> messages to the
// perch "shared" of the inherited home and exits before any test runs.
[[maybe_unused]] const bool kRunAsEnqueueChild = [] {
  // This initializer runs before main, so in the child no test starts. In an ordinary run the
  // variable is unset and the tests go on.
  auto count = platform::get_env("MOX_TEST_ENQUEUE_CHILD");
  if (!count) return false;
  // The pid gives the two children different sender names, which the order check needs to tell
  // their messages apart.
  auto from = "process-" + std::to_string(platform::current_process_id());
  for (int i = 0; i < std::atoi(count->c_str()); ++i) {
    // _Exit ends the process without running destructors or the rest of the start-up; the parent
    // sees the failure as exit code 1.
    if (!enqueue_message("shared", from, std::to_string(i), moxery_dir())) std::_Exit(1);
  }
  std::_Exit(0);
}();

struct Row {
  std::int64_t id;
  std::string from, body;
};

class Spool : public testing::TempHome {
 protected:
  fs::path spool_file(std::string_view id) const { return moxery() / id / "spool.db"; }

  db::Connection connect(std::string_view id) const {
    auto connection = db::Connection::open(spool_file(id));
    EXPECT_TRUE(connection) << connection.error().message;
    return std::move(*connection);
  }

  void run(std::string_view id, std::string_view sql) const {
    auto done = connect(id).execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::string text_of(std::string_view id, std::string_view sql) const {
    auto connection = connect(id);
    auto query = connection.prepare(sql);
    EXPECT_TRUE(query && query->step().value_or(false)) << sql;
    return query ? query->column_text(0).value_or("") : "";
  }

  std::vector<Row> rows(std::string_view id) const {
    auto connection = connect(id);
    auto query = connection.prepare("SELECT id, from_id, body FROM messages ORDER BY id");
    std::vector<Row> result;
    while (query && query->step().value_or(false)) {
      result.push_back(Row{query->column_int64(0), *query->column_text(1), *query->column_text(2)});
    }
    return result;
  }

  std::int64_t pending(std::string_view id) const {
    auto count = count_pending(id, moxery());
    EXPECT_TRUE(count) << count.error().message;
    // -1 is no possible count, so a failed call cannot match an expected one.
    return count.value_or(-1);
  }
};

TEST_F(Spool, CreatesTheTableWithItsExactSchemaInWalMode) {
  EXPECT_EQ(kSpoolSchema.size(), 355u);
  ASSERT_TRUE(open_spool("alice", moxery()));
  auto stored = text_of("alice", "SELECT sql FROM sqlite_master WHERE name = 'messages'");
  // The table as every reader knows it, and then the columns added since,
  // which readers that do not know them pass over.
  auto expected = std::string(kSpoolSchema);
  // SQLite stores the CREATE statement without IF NOT EXISTS (14 characters with the last space),
  // and puts added columns at the end of the stored text, before its closing bracket.
  expected.erase(expected.find("IF NOT EXISTS "), 14);
  expected.insert(expected.rfind(')'), ", sender_verified INTEGER NOT NULL DEFAULT 0, body_bytes INTEGER, "
                                       "message_id TEXT, reply_to TEXT, delivered_at INTEGER, shown_by TEXT");
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(text_of("alice", "PRAGMA journal_mode"), "wal");
  auto spool = open_spool("alice", moxery());  // now on a current table
  ASSERT_TRUE(spool);
  // The busy timeout belongs to a connection and is not stored in the file, unlike WAL mode, so it
  // has to be asked of the one open_spool returned.
  auto timeout = spool->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout && timeout->step().value_or(false));
  EXPECT_EQ(timeout->column_int64(0), 5000);
}

TEST_F(Spool, CountingAMissingPerchCreatesItsEmptySpool) {
  EXPECT_EQ(pending("ghost"), 0);
  EXPECT_TRUE(fs::is_directory(moxery() / "ghost"));
  EXPECT_TRUE(fs::is_regular_file(spool_file("ghost")));
}

// Spools of older versions lack one or both of the last two columns; opening
// adds what is missing, keeps the rows, and leaves a current table alone.
TEST_F(Spool, MigratesOlderSpoolsOnce) {
  const std::string base =
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0";
  struct Case {
    const char* id;
    std::string create;
  };
  const Case cases[] = {
      {"five-columns", base + ")"},
      {"without-deferred", base + ", delivered INTEGER NOT NULL DEFAULT 0)"},
      {"without-delivered", base + ", deferred INTEGER NOT NULL DEFAULT 0)"},
  };
  for (const auto& c : cases) {
    make_perch(c.id);
    run(c.id, c.create);
    run(c.id, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', 2)");
    // This count is the first call to open the spool through the store, so it does the migration.
    EXPECT_EQ(pending(c.id), 2) << c.id;
    auto after_first = text_of(c.id, "SELECT sql FROM sqlite_master WHERE name = 'messages'");
    // Each column is looked for on its own because their order depends on which one was missing.
    EXPECT_NE(after_first.find("delivered INTEGER NOT NULL DEFAULT 0"), std::string::npos) << c.id;
    EXPECT_NE(after_first.find("deferred INTEGER NOT NULL DEFAULT 0"), std::string::npos) << c.id;
    EXPECT_EQ(text_of(c.id, "SELECT group_concat(delivered || deferred, ',') FROM messages"), "00,00") << c.id;
    EXPECT_TRUE(enqueue_message(c.id, "c", "three", moxery())) << c.id;
    EXPECT_EQ(pending(c.id), 3) << c.id;
    // The enqueue and the count have opened the spool twice more, and the table text has not
    // changed.
    EXPECT_EQ(text_of(c.id, "SELECT sql FROM sqlite_master WHERE name = 'messages'"), after_first) << c.id;
  }
}

TEST_F(Spool, EnqueueAppendsANeverExpiringMessageAndEmptiesTheMarker) {
  auto dir = make_perch("bob");
  write(dir / ".has-messages", "stale content");
  auto before = now_unix_seconds();
  ASSERT_TRUE(enqueue_message("bob", "alice", "hello\nthere", moxery()));
  ASSERT_TRUE(enqueue_message("bob", "", "second", moxery()));
  auto after = now_unix_seconds();

  auto stored = rows("bob");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].from, "alice");
  EXPECT_EQ(stored[0].body, "hello\nthere");
  EXPECT_EQ(stored[1].from, "");
  EXPECT_LT(stored[0].id, stored[1].id);
  // The clock is read on both sides of the enqueues, so the stored time has to lie between,
  // whatever second they fell in.
  auto created = std::stoll(text_of("bob", "SELECT CAST(created_at AS TEXT) FROM messages WHERE body = 'second'"));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // For each row a lifetime of 0, then delivered 0 and deferred 0; a lifetime of 0 or less does
  // not expire.
  EXPECT_EQ(text_of("bob", "SELECT group_concat(ttl_seconds || delivered || deferred, ',') FROM messages"),
            "000,000");
  EXPECT_EQ(read_file(dir / ".has-messages"), "");
}

TEST_F(Spool, PendingCountsUndeliveredMessagesUpToTheirLastSecond) {
  make_perch("p");
  ASSERT_TRUE(open_spool("p", moxery()));
  // The rows are placed relative to the current second; a count that
  // straddles a change of second is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    run("p", "DELETE FROM messages");
    auto now = std::to_string(now_unix_seconds());
    // A message is pending through second created_at + ttl_seconds: the boundary row reaches
    // exactly now, the expired one ended a second ago. A creation time in the future does not hold
    // a message back.
    run("p", "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
             "('', 'boundary', " + now + " - 60, 60, 0), "
             "('', 'expired', " + now + " - 61, 60, 0), "
             "('', 'ttl zero', 0, 0, 0), "
             "('', 'ttl negative', 0, -5, 0), "
             "('', 'delivered', " + now + ", 0, 1), "
             "('', 'future', " + now + " + 100, 1, 0)");
    auto count = pending("p");
    // The count reads the clock itself; if the second has changed since now was taken, it may have
    // judged the rows by another one.
    if (std::to_string(now_unix_seconds()) != now) continue;
    EXPECT_EQ(count, 4);  // boundary, ttl zero, ttl negative, future
    return;
  }
  FAIL() << "the clock's second kept changing";
}

// The count, the listing and the marking apply one pending rule, at the
// second they are given; the listing reads any stored value as text.
TEST_F(Spool, CountListAndMarkAgreeOnWhatIsPending) {
  auto dir = make_perch("p");
  auto spool = open_spool("p", moxery());
  ASSERT_TRUE(spool);
  // At second 1000 the pending rows are 1 (940 + 60 = 1000), 4 and 5 (no lifetime); 2 ended at 999
  // and 3 is delivered. Row 4 holds a BLOB and a text that is not UTF-8.
  ASSERT_TRUE(spool->execute(
      "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered) VALUES "
      "(1, 'a', 'boundary', 940, 60, 0), (2, '', 'expired', 939, 60, 0), (3, '', 'delivered', 1000, 0, 1), "
      "(4, x'00ff', CAST(x'ff' AS TEXT), 0, 0, 0), (5, 7, 42, 0, -5, 0)"));
  auto inserted = insert_message(*spool, "b", "last", 1000);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(*inserted, 6);
  EXPECT_FALSE(fs::exists(dir / ".has-messages"));  // the marker is the caller's

  const std::int64_t now = 1000;
  EXPECT_EQ(count_pending(*spool, now), 4);
  EXPECT_EQ(count_pending(*spool, now + 1), 3);  // the boundary has passed
  auto pending = PendingMessages::select(*spool, now);
  ASSERT_TRUE(pending);
  std::vector<std::string> listed;
  while (pending->next().value_or(false)) {
    listed.push_back(std::to_string(pending->id()) + " " + pending->from() + " " + pending->body() + " " +
                     std::to_string(pending->created_at()));
  }
  // U+FFFD in UTF-8: the two-byte BLOB and the broken text are each listed as one such character.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(listed, (std::vector<std::string>{"1 a boundary 940", "4 " + replacement + " " + replacement + " 0",
                                              "5 7 42 0", "6 b last 1000"}));

  // Marks 1 and 4. Row 2 lies below 4 as well but has expired, so it stays undelivered, as the
  // list of delivered ids at the end shows; 5 and 6 remain.
  ASSERT_TRUE(mark_delivered_up_to(*spool, now, 4, Showing{now, "recv"}));
  EXPECT_EQ(count_pending(*spool, now), 2);
  ASSERT_TRUE(mark_message_delivered(*spool, 6, Showing{now, "listen"}));
  EXPECT_EQ(count_pending(*spool, now), 1);
  EXPECT_EQ(text_of("p", "SELECT group_concat(id) FROM messages WHERE delivered = 1"), "1,3,4,6");
}

TEST_F(Spool, StatsCountEveryMessageAndBodyCharacters) {
  auto empty = spool_stats("s", moxery());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::pair<std::int64_t, std::int64_t>(0, 0)));
  ASSERT_TRUE(enqueue_message("s", "a", "\xc3\xa4\xc3\xb6\xc3\xbc", moxery()));  // three characters, six bytes
  ASSERT_TRUE(enqueue_message("s", "a", "hi", moxery()));
  // A delivered message still counts in the totals: 2 messages, 3 + 2 = 5 characters.
  run("s", "UPDATE messages SET delivered = 1 WHERE body = 'hi'");
  auto stats = spool_stats("s", moxery());
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::pair<std::int64_t, std::int64_t>(2, 5)));
}

TEST_F(Spool, FailuresAreErrorsAndLeaveTheMarkerAlone) {
  auto dir = make_perch("locked");
  // SQLite cannot open a directory as a database, which gives an Sqlite error; further down, a
  // file where a directory is needed gives an Io error.
  fs::create_directory(dir / "spool.db");
  auto queued = enqueue_message("locked", "a", "hi", moxery());
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().source, SpoolError::Source::Sqlite);
  EXPECT_FALSE(queued.error().message.empty());
  EXPECT_FALSE(fs::exists(dir / ".has-messages"));
  EXPECT_FALSE(count_pending("locked", moxery()));
  EXPECT_FALSE(spool_stats("locked", moxery()));

  write(moxery() / "file", "not a directory");
  auto beneath_file = count_pending("x", moxery() / "file");
  ASSERT_FALSE(beneath_file);
  EXPECT_EQ(beneath_file.error().source, SpoolError::Source::Io);
}

TEST_F(Spool, IdsThatAreNotPlainNamesReachNoPath) {
  for (const char* id : {"", ".", "..", "../escaped", "a/b", "a\\b", "c:"}) {
    // inner does not exist yet. That it is still missing afterwards shows that the id is refused
    // before a directory is created; escaped is where ../escaped would lead from the moxery
    // itself.
    auto opened = open_spool(id, moxery() / "inner");
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().source, SpoolError::Source::Io);
  }
  EXPECT_FALSE(fs::exists(moxery() / "inner"));
  EXPECT_FALSE(fs::exists(moxery() / "escaped"));
}

// Expects rows in id order. Messages of different senders may be mixed, but the bodies of one
// sender must count 0, 1, 2 and so on, so a lost, doubled or reordered message shows up.
void expect_ordered_by_sender(const std::vector<Row>& stored, std::size_t per_sender) {
  std::map<std::string, std::vector<Row>> by_sender;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(stored[i - 1].id, stored[i].id);
    }
    by_sender[stored[i].from].push_back(stored[i]);
  }
  for (const auto& [from, sent] : by_sender) {
    ASSERT_EQ(sent.size(), per_sender) << from;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].body, std::to_string(i)) << from;
  }
}

// Only a recent mark of a live remover holds mail back: one that a remover
// left behind when it died, or long ago, leaves the perch as it was.
TEST_F(Spool, OnlyARecentMarkOfALiveRemoverHoldsMailBack) {
  const auto perch = *Home::resolve().perch("alice");
  std::filesystem::create_directories(perch.dir);
  EXPECT_FALSE(is_being_removed(perch));
  ASSERT_TRUE(mark_removal(perch));
  EXPECT_TRUE(is_being_removed(perch));
  const auto marker = removal_marker(perch);
  // The process that made the mark is still alive, so age alone makes it count for nothing.
  std::filesystem::last_write_time(marker, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  EXPECT_FALSE(is_being_removed(perch)) << "an old mark";
  for (const auto& text : {std::to_string(testing::dead_pid()), std::string("not a process"), std::string()}) {
    // Writing the file renews its time, so these marks are recent and are turned down for their
    // content: a dead pid, no number, nothing.
    ASSERT_TRUE(write_file(marker, text));
    EXPECT_FALSE(is_being_removed(perch)) << text;
  }
}

TEST_F(Spool, TwoThreadsEnqueueingAtOnceBothSucceed) {
  constexpr int kEach = 25;
  // A thread adds to its own list, so no lock is needed, and the lists are read after both joins.
  std::vector<std::string> failures[2];
  auto enqueue = [&](int thread) {
    for (int i = 0; i < kEach; ++i) {
      // The perch is not made beforehand, so the threads may also meet while creating its
      // directory and table.
      auto queued = enqueue_message("shared", "thread-" + std::to_string(thread), std::to_string(i), moxery());
      if (!queued) failures[thread].push_back(queued.error().message);
    }
  };
  std::thread first(enqueue, 0), second(enqueue, 1);
  first.join();
  second.join();
  EXPECT_TRUE(failures[0].empty() && failures[1].empty()) << failures[0].size() + failures[1].size();
  auto stored = rows("shared");
  EXPECT_EQ(stored.size(), 2u * kEach);
  expect_ordered_by_sender(stored, kEach);
}

TEST_F(Spool, TwoProcessesEnqueueingAtOnceBothSucceed) {
  constexpr int kEach = 25;
  // Children inherit the environment, so this turns them into enqueuers; in this process the
  // variable was already looked at during start-up.
  testing::EnvGuard child_mode("MOX_TEST_ENQUEUE_CHILD", std::to_string(kEach));
  auto self = path_to_text(platform::current_executable());
  std::vector<platform::Child> children;
  for (int i = 0; i < 2; ++i) {
    // Both are started before either is waited for, so that their writes can overlap.
    auto child = platform::Child::start(self, {}, false);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto exit = child.drain_and_wait();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->code, 0) << exit->err;
  }
  auto stored = rows("shared");
  EXPECT_EQ(stored.size(), 2u * kEach);
  expect_ordered_by_sender(stored, kEach);
}

TEST(UnixSeconds, CountsWholeSecondsAndRefusesTimesBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0);
  // Part of a second is dropped, not rounded.
  EXPECT_EQ(unix_seconds(system_clock::time_point{seconds{1700000000} + milliseconds{999}}), 1700000000);
  EXPECT_GT(now_unix_seconds(), 1700000000);
  // Caught by hand because the message is checked; FAIL covers a call that returns.
  try {
    unix_seconds(system_clock::time_point{} - seconds{5});
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("System clock before UNIX epoch: ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace mox
