// Another user of the machine may neither read nor forge the messages of a
// home: every directory mox makes in it is its owner's only, and so is every
// file, SQLite's journal files included.
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"
#include "commands/messaging/listen.hpp"
#include "platform/env.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

class PrivateHome : public testing::TempHome {};

TEST_F(PrivateHome, EverythingMoxMakesIsForItsOwnerOnly) {
  if (platform::is_windows()) GTEST_SKIP() << "on Windows the user's profile restricts the home";
  const auto made = home() / "made";
  testing::EnvGuard guard("JARN_HOME", path_to_text(made / "by" / "mox"));
  auto perch = PerchListener::start(Home::resolve(), "alice", *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(perch.has_value()) << perch.error();
  ASSERT_TRUE(enqueue_message("alice", "bob", "hi", moxery_dir()).has_value());
  ASSERT_TRUE(enqueue_message("carol", "bob", "hi", moxery_dir()).has_value());
  auto held = open_spool("alice", moxery_dir());  // while open, SQLite keeps its -wal and -shm
  ASSERT_TRUE(held.has_value());

  const auto spool = made / "by" / "mox" / "moxery" / "alice" / "spool.db";
  for (const char* companion : {"-wal", "-shm"}) {
    EXPECT_TRUE(fs::exists(spool.string() + companion)) << companion;
  }
  const auto others = fs::perms::group_all | fs::perms::others_all;
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(made)) {
    ++seen;
    const auto perms = entry.status().permissions();
    EXPECT_EQ(perms & others, fs::perms::none) << path_to_text(entry.path());
    const auto owner = entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(perms & fs::perms::owner_all, owner) << path_to_text(entry.path());
  }
  EXPECT_GE(seen, 12u);  // made, by, mox, moxery, .registry, the perches and their files
  EXPECT_EQ(fs::status(made).permissions() & others, fs::perms::none);
}

}  // namespace
}  // namespace mox
