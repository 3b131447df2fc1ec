#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "stores/sqlite.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

class Sqlite : public ::testing::Test {
 protected:
  ~Sqlite() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "test.db"; }

 private:
  fs::path dir_ = testing::make_temp_dir("mox-sqlite");
};

TEST_F(Sqlite, AValueThatCannotBeBoundFailsTheStatementInsteadOfRunningAsNull) {
  auto connection = db::open_shared(file(), "CREATE TABLE IF NOT EXISTS t (v TEXT)");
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

}  // namespace
}  // namespace mox
