#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "stores/sqlite.hpp"
#include "support/temp_home.hpp"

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

}  // namespace
}  // namespace mox
