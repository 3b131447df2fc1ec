/*
 * Exercises the SQLite table that maps an agent id to its address and process id. Ordinary rows go
 * in through register_agent, while the fixture's raw insert plants values that call could not
 * produce, such as blobs, fractions and negative pids. Lookups are then expected to treat unusable
 * values as absent, and the sweep to delete only rows whose process is known to be dead. Each
 * helper opens the registry anew from the same directory, so results are read from what was
 * stored.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "stores/registry.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

class Registry : public testing::TempHome {
 protected:
  // Member initialisers run before the constructor body, so dir_ already holds its path here. The
  // directory has to exist first because opening the registry does not create it.
  Registry() { fs::create_directories(dir_); }

  const fs::path& dir() const { return dir_; }

  // Writes a row as raw SQL, so that values of any storage class get in.
  void insert_raw(std::string_view id_sql, std::string_view address_sql, std::string_view pid_sql) {
    auto registry = open_registry(dir_);
    ASSERT_TRUE(registry) << registry.error().message;
    // The arguments are SQL expressions, not values, so text needs its own quotes: 'abc' is text,
    // x'01' a blob and -1 an integer.
    auto sql = "INSERT INTO agents (id, address, pid, started) VALUES (" + std::string(id_sql) + ", " +
               std::string(address_sql) + ", " + std::string(pid_sql) + ", 'now')";
    auto done = registry->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Rows come back in insertion order, and an id that cannot be read as text shows up as "?". A
  // failed step ends the list early instead of reporting an error.
  std::vector<std::string> ids() const {
    auto registry = open_registry(dir_);
    auto query = registry->prepare("SELECT id FROM agents ORDER BY rowid");
    std::vector<std::string> result;
    while (query && query->step().value_or(false)) result.push_back(query->column_text(0).value_or("?"));
    return result;
  }

 private:
  fs::path dir_ = moxery();
};

TEST_F(Registry, OpeningCreatesTheTableOnceWithItsExactSchema) {
  EXPECT_EQ(kRegistrySchema.size(), 181u);
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:4000", 7, "t", dir()));
  auto registry = open_registry(dir());
  ASSERT_TRUE(registry);
  auto query = registry->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(query && query->step().value_or(false));
  auto stored = query->column_text(0).value_or("");
  EXPECT_EQ(stored.size(), 167u);
  auto expected = std::string(kRegistrySchema);
  // SQLite stores the CREATE statement without this 14-character clause, which accounts for the
  // two sizes: 181 - 14 = 167.
  expected.erase(expected.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(ids(), std::vector<std::string>{"alice"});  // reopened, rows kept
}

TEST_F(Registry, AMissingDirectoryCannotBeOpened) {
  auto missing = dir() / "missing";
  auto registry = open_registry(missing);
  ASSERT_FALSE(registry);
  // The low byte holds the primary result code; SQLite may put extended detail in the bits above
  // it.
  EXPECT_EQ(registry.error().code & 0xff, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(agent_address("alice", missing));
  EXPECT_FALSE(agent_pid("alice", missing));
  EXPECT_FALSE(remove_agent("alice", missing));
  EXPECT_FALSE(sweep_dead_agents(missing));
}

TEST_F(Registry, LooksUpAddressAndPid) {
  // The largest 32-bit pid would come back as -1 or be refused if it were narrowed to a signed
  // type on the way.
  ASSERT_TRUE(register_agent("alice", "[::1]:4000", 4294967295u, "t", dir()));
  EXPECT_EQ(agent_address("alice", dir()), "[::1]:4000");
  EXPECT_EQ(agent_pid("alice", dir()), 4294967295u);
  EXPECT_FALSE(agent_address("bob", dir()));
  EXPECT_FALSE(agent_pid("bob", dir()));
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:5000", 9, "t2", dir()));  // replaces
  EXPECT_EQ(agent_address("alice", dir()), "127.0.0.1:5000");
  EXPECT_EQ(agent_pid("alice", dir()), 9u);
  EXPECT_EQ(ids().size(), 1u);
}

TEST_F(Registry, ReadsOnlyIntegerPidsThatFitInThirtyTwoBits) {
  struct Case {
    const char* id;
    const char* pid_sql;
    std::optional<std::uint32_t> pid;
  };
  // The column's integer affinity converts 7.0 and '123' on insertion, but leaves 3.5 a real,
  // 'abc' text and the blob a blob. The values -1 and 4294967296 are stored as integers and fail
  // on range alone, one below zero and one just past 4294967295.
  const Case cases[] = {
      {"minus-one", "-1", std::nullopt},
      {"too-big", "4294967296", std::nullopt},
      {"text", "'abc'", std::nullopt},
      {"fraction", "3.5", std::nullopt},
      {"blob", "x'01'", std::nullopt},
      {"numeric-text", "'123'", 123},  // the column's affinity makes it an integer
      {"whole-real", "7.0", 7},
      {"zero", "0", 0},
  };
  for (const auto& c : cases) {
    insert_raw("'" + std::string(c.id) + "'", "'127.0.0.1:1'", c.pid_sql);
    EXPECT_EQ(agent_pid(c.id, dir()), c.pid) << c.id;
    EXPECT_EQ(agent_address(c.id, dir()), "127.0.0.1:1") << c.id;
  }
}

TEST_F(Registry, AnAddressThatIsNotTextIsAbsent) {
  insert_raw("'blob'", "x'31323700'", "1");
  // The cast gives the value text storage, so only the UTF-8 check can reject it.
  insert_raw("'bad-utf8'", "CAST(x'ff' AS TEXT)", "1");
  EXPECT_FALSE(agent_address("blob", dir()));
  EXPECT_FALSE(agent_address("bad-utf8", dir()));
  EXPECT_EQ(agent_pid("blob", dir()), 1u);
}

TEST_F(Registry, RemovesOneEntryAndToleratesMissingOnes) {
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:1", 1, "t", dir()));
  ASSERT_TRUE(register_agent("bob", "127.0.0.1:2", 2, "t", dir()));
  // Removing an unknown id succeeds, unlike removing from a directory that cannot be opened.
  EXPECT_TRUE(remove_agent("nobody", dir()));
  EXPECT_TRUE(remove_agent("alice", dir()));
  EXPECT_EQ(ids(), std::vector<std::string>{"bob"});
}

TEST_F(Registry, SweepDeletesExactlyTheEntriesOfDeadProcesses) {
  EXPECT_TRUE(sweep_dead_agents(dir()));  // empty table
  auto self = std::to_string(platform::current_process_id());
  auto dead = std::to_string(testing::kFreePid);
  insert_raw("'alive'", "'127.0.0.1:1'", self);
  insert_raw("'dead-1'", "'127.0.0.1:2'", dead);
  insert_raw("'unreadable'", "'127.0.0.1:3'", "'abc'");
  insert_raw("'dead-2'", "'127.0.0.1:4'", "0");
  // Neither -1 nor 'abc' reads as a pid, so nothing proves those processes dead and the rows stay;
  // 0 does read as one and is never alive.
  insert_raw("'negative'", "'127.0.0.1:5'", "-1");
  insert_raw("x'6964'", "'127.0.0.1:6'", dead);  // an id that is not text
  ASSERT_TRUE(sweep_dead_agents(dir()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"alive", "unreadable", "negative", "?"}));
}

}  // namespace
}  // namespace mox
