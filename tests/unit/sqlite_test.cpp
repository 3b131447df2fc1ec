#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "platform/env.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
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

// With URI names on, a path is only ever handed over as a URI of its own, so
// no part of it is read as a query ("?mode=memory"), fragment or escape.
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
