#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "platform/env.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "stores/sqlite.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

constexpr std::string_view kTable = "CREATE TABLE IF NOT EXISTS t (v TEXT)";

class Sqlite : public ::testing::Test {
 protected:
  ~Sqlite() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "test.db"; }

  std::uintmax_t log_size() const {
    std::error_code ec;
    auto size = fs::file_size(fs::path(file()) += "-wal", ec);
    return ec ? 0 : size;
  }

  std::int64_t rows() const {
    auto connection = db::open_shared(file(), kTable);
    if (!connection) return -1;
    auto count = connection->prepare("SELECT COUNT(*) FROM t");
    return count && count->step().value_or(false) ? count->column_int64(0) : -1;
  }

 private:
  fs::path dir_ = testing::make_temp_dir("mox-sqlite");
};

TEST_F(Sqlite, AValueThatCannotBeBoundFailsTheStatementInsteadOfRunningAsNull) {
  auto connection = db::open_shared(file(), kTable);
  ASSERT_TRUE(connection) << connection.error().message;
  sqlite3_limit(connection->handle(), SQLITE_LIMIT_LENGTH, 100);
  auto insert = connection->prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  auto done = insert->bind(1, std::string(200, 'x')).run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, SQLITE_TOOBIG);
  auto count = connection->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(Sqlite, SharedDatabasesAreInWalModeWithTheirTable) {
  ASSERT_TRUE(db::open_shared(file(), "CREATE TABLE IF NOT EXISTS t (v TEXT)"));
  auto again = db::open_shared(file(), "CREATE TABLE IF NOT EXISTS t (v TEXT)");
  ASSERT_TRUE(again);
  auto mode = again->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
  auto timeout = again->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout && timeout->step().value_or(false));
  EXPECT_EQ(timeout->column_int64(0), 5000);  // set once, when the connection opened
  EXPECT_FALSE(db::open_shared(file(), "CREATE TABLE t (v TEXT)"));  // exists: the error is returned
}

// Each command commits in a connection of its own and closes it: the log must
// not grow with the number of commits, or every later open reads it all again.
TEST_F(Sqlite, NoLogGrowsOverCommitsOfSeparateConnections) {
  const std::string value(20'000, 'x');  // some six pages a commit
  for (int i = 0; i < 60; ++i) {
    auto connection = db::open_shared(file(), kTable);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->prepare("INSERT INTO t (v) VALUES (?1)")->bind(1, value).run());
  }
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(rows(), 60);
}

// A long log that another program left (one that skips the checkpoint on
// close) is copied into the database and ended by the next connection to
// close last, also one that only reads.
TEST_F(Sqlite, AReaderEndsALongLogWithoutLosingARow) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file().string().c_str(), &raw), SQLITE_OK);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(raw, 0);
  for (auto sql : {"PRAGMA journal_mode = WAL", "CREATE TABLE t (v TEXT)",
                   "INSERT INTO t (v) VALUES (zeroblob(1000000))", "INSERT INTO t (v) VALUES ('last')"}) {
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(raw);
  ASSERT_GT(log_size(), 1'000'000u);

  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(rows(), 2);
}

// With URI names on, a path is only ever handed over as a URI of its own, so
// no part of it is read as a query ("?mode=memory"), fragment or escape.
// What a sender's connection learns when the perch was removed under it.
TEST_F(Sqlite, AConnectionKnowsWhenItsFileWasRemoved) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows cannot remove a database file that is open";
  auto connection = db::open_shared(file(), kTable);
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE(connection->file_has_moved());
  fs::remove(file());
  EXPECT_TRUE(connection->file_has_moved());
}

TEST(FileUri, EscapesEveryByteThatAUriWouldReadOtherwise) {
  if (platform::is_windows()) GTEST_SKIP() << "these are POSIX paths";
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/h/spool.db", "file:///h/spool.db"},
      {"/h/file:m?mode=memory&x=/s.db", "file:///h/file:m%3Fmode%3Dmemory%26x%3D/s.db"},
      {"/a b/%41#x", "file:///a%20b/%2541%23x"},
      {"/\xc3\xa9", "file:///%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::file_uri(c.path), c.uri) << c.path;
  EXPECT_EQ(db::file_uri("rel/x.db"), db::file_uri(fs::current_path() / "rel" / "x.db"));
}

// A relative JARN_HOME of "file:h" or "file:m?mode=memory&x=" is a directory
// like any other: the spool lands in it, on disk.
TEST(FileUri, AHomeNamedLikeAUriKeepsItsMessagesOnDisk) {
  if (platform::is_windows()) GTEST_SKIP() << "':' and '?' cannot stand in a Windows file name";
  const auto dir = testing::make_temp_dir("mox-uri-home");
  const auto before = fs::current_path();
  fs::current_path(dir);
  for (const char* home : {"file:h", "file:m?mode=memory&x="}) {
    testing::EnvGuard guard("JARN_HOME", home);
    auto queued = enqueue_message("bob", "", "kept", moxery_dir());
    EXPECT_TRUE(queued.has_value()) << home << ": " << queued.error().message;
    EXPECT_EQ(count_pending("bob", moxery_dir()), 1) << home;
    EXPECT_TRUE(fs::is_regular_file(dir / home / "moxery" / "bob" / "spool.db")) << home;
  }
  fs::current_path(before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mox
