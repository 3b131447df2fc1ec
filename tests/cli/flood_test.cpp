// One sender cannot flood another: a spool refuses mail past its cap, and a
// broadcast reaches every online perch though some registered listeners are
// gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::EnvGuard;
using testing::run_mox;

class Flood : public testing::TempHome {
 protected:
  static std::int64_t pending(std::string_view id) { return count_pending(id, moxery_dir()).value_or(-1); }

  EnvGuard mox_{"MOX", std::nullopt};
};

struct FullSpool {
  const char* name;
  const char* fill;  // SQL that fills alice's spool to the cap
  std::int64_t messages;
};

// Each way to be full: as many messages as the cap allows, or as many bytes
// (four bodies of 16 MiB).
const FullSpool kFullSpools[] = {
    {"count",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
     "INSERT INTO messages (from_id, body, created_at) SELECT 'bob', 'old ' || i, unixepoch() FROM n",
     kMaxPendingMessages},
    {"bytes",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
     "INSERT INTO messages (from_id, body, created_at) SELECT 'bob', hex(zeroblob(8388608)), unixepoch() FROM n",
     4},
};

TEST_F(Flood, AFullSpoolRefusesTheNextMessageAndKeepsItsMail) {
  static_assert(kMaxPendingMessages == 10000 && kMaxPendingBytes == 4 * std::int64_t{16} * 1024 * 1024);
  for (const auto& full : kFullSpools) {
    SCOPED_TRACE(full.name);
    make_perch("alice");
    {
      auto spool = open_spool("alice", moxery());
      ASSERT_TRUE(spool);
      ASSERT_TRUE(spool->execute("DELETE FROM messages"));
      ASSERT_TRUE(spool->execute(full.fill));
    }
    ASSERT_EQ(pending("alice"), full.messages);

    auto refused = run_mox({"send", "alice", "one more", "--from", "bob"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("message to alice was not delivered: the perch's spool is full (at most 10000 "
                               "messages or 64 MiB of mail may wait in it), so the message was not stored"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(pending("alice"), full.messages);

    // The mail already queued is all there, oldest first; once it is read
    // the spool takes mail again.
    auto inbox = run_mox({"recv", "alice", "--json"});
    ASSERT_EQ(inbox.code, 0) << inbox.err;
    EXPECT_EQ(inbox.out.find("one more"), std::string::npos);
    if (full.messages == kMaxPendingMessages) {
      EXPECT_NE(inbox.out.find("\"old 1\""), std::string::npos);
      EXPECT_NE(inbox.out.find("\"old 10000\""), std::string::npos);
    }
    EXPECT_EQ(pending("alice"), 0);
    auto again = run_mox({"send", "alice", "one more", "--from", "bob"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(pending("alice"), 1);
  }
}

// Only pending mail counts: a spool that keeps as many delivered messages as
// the cap allows pending ones (and as many bytes) still takes mail.
TEST_F(Flood, DeliveredMailDoesNotCountAgainstTheCap) {
  make_perch("alice");
  {
    auto spool = open_spool("alice", moxery());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'bob', 'old ' || i, unixepoch(), 1 "
        "FROM n"));
    ASSERT_TRUE(spool->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
        "INSERT INTO messages (from_id, body, created_at, delivered) "
        "SELECT 'bob', hex(zeroblob(8388608)), unixepoch(), 1 FROM n"));
  }
  auto sent = run_mox({"send", "alice", "one more", "--from", "bob"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(pending("alice"), 1);
}

// A tenth of the perches have registry rows of listeners that are gone: a
// process that has ended, and a loopback port that nobody holds.
TEST_F(Flood, BroadcastReachesEveryPerchThoughSomeListenersAreGone) {
  std::uint32_t dead_pid = 0;
  {
    // Reaped for good only once the Child is gone.
    auto ended = platform::Child::start(path_to_text(testing::mox_program()), {"--version"}, false);
    ASSERT_TRUE(ended) << ended.error();
    dead_pid = ended->pid();
    ASSERT_TRUE(ended->drain_and_wait());
  }
  std::string closed_port;
  {
    auto listener = platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
    ASSERT_TRUE(listener) << listener.error();
    closed_port = to_text(listener->local_address());
  }

  constexpr int kPerches = 30;
  const auto self = platform::current_process_id();
  for (int i = 0; i < kPerches; ++i) {
    const auto id = "p" + std::to_string(i);
    const auto dir = make_perch(id);
    write(dir / "info.json", testing::perch_record(self));
    write(dir / "ready", "");
    if (i % 10 == 0) {
      ASSERT_TRUE(register_agent(id, closed_port, dead_pid, "s", moxery()));
    }
  }

  auto sent = run_mox({"send", "*", "hello all", "--from", "p1"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  // One line a target, in list's order (by id), however the sends overlapped.
  std::vector<std::string> ids;
  for (int i = 0; i < kPerches; ++i) ids.push_back("p" + std::to_string(i));
  std::ranges::sort(ids);
  std::string expected;
  for (const auto& id : ids) {
    if (id == "p1") continue;
    expected += "sent to " + id + "\n";
    EXPECT_EQ(pending(id), 1) << id;
    EXPECT_EQ(agent_address(id, moxery()), std::nullopt) << id;
  }
  EXPECT_EQ(testing::without_ids(sent.out), expected);
  EXPECT_EQ(pending("p1"), 0);
  auto json = run_mox({"send", "*", "again", "--from", "p1", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  for (int i = 2; i < kPerches; ++i) EXPECT_EQ(pending("p" + std::to_string(i)), 2);
}

}  // namespace
}  // namespace mox
