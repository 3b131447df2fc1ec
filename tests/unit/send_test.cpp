/*
 * Follows a message from the call to send to where it ends up: in the perch's SQLite spool, on a
 * listener's TCP connection, or nowhere. The fixture builds perches as files in a temporary home
 * and reads the spool back with SQL of its own, so what send reports is compared with what was
 * stored. A registry entry decides whether TCP is tried, and a delivery that fails there falls
 * back to the spool. Status and route are separate: online or offline is judged from the perch,
 * whichever way the message went.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.hpp"
#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/messaging/inbox.hpp"
#include "commands/messaging/message_text.hpp"
#include "commands/messaging/send.hpp"
#include "commands/perches/join.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/registry.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using namespace std::chrono_literals;

struct SpooledRow {
  std::string from, body;
};

class Send : public testing::TempHome {
 protected:
  std::uint32_t self() const { return platform::current_process_id(); }

  // Makes a perch that counts as online: the ready file is there and info.json carries the pid of
  // this test process, which is alive while the test runs.
  fs::path make_online(std::string_view id) {
    auto dir = make_perch(id);
    write(dir / "ready", "");
    write(dir / "info.json", testing::perch_record(self()));
    return dir;
  }

  std::vector<SpooledRow> spooled(std::string_view id) const {
    std::vector<SpooledRow> rows;
    auto file = moxery() / id / "spool.db";
    if (!fs::exists(file)) return rows;
    auto spool = db::Connection::open(file);
    auto query = spool->prepare("SELECT from_id, body FROM messages ORDER BY id");
    while (query && query->step().value_or(false)) rows.push_back({*query->column_text(0), *query->column_text(1)});
    return rows;
  }

  // For sends that must not fail. ASSERT_ macros return without a value, so a function with a
  // result has to record the failure with EXPECT_ and hand back some outcome. The streamed error()
  // is evaluated on failure alone.
  SendOutcome sent(std::string_view target, std::string_view from, std::string_view body) {
    auto outcome = send(target, from, body);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome.value_or(SendOutcome{"", SendStatus::NoPerch, false});
  }

  // An address on which nothing listens any more.
  static std::string refusing_address() {
    // Port 0 lets the system choose a free port. The listener closes when this function returns,
    // so later connections to the address are refused.
    auto listener = platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 1);
    return to_text(listener->local_address());
  }

  // A listener that takes `count` connections on a thread of its own, reads
  // each to its end and closes it in order, as mox listen does once it has
  // kept what it read.
  class TakingListener {
   public:
    // The port is bound before the thread starts, so address() is valid at once and an early
    // sender waits in the backlog.
    explicit TakingListener(int count) : listener_(*platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 4)) {
      thread_ = std::thread([this, count] {
        for (int i = 0; i < count; ++i) {
          // The time limit keeps a missing sender from hanging the join: the thread ends and
          // received() comes up short.
          auto stream = listener_.accept_for(20s);
          if (!stream) return;
          std::string bytes;
          char buffer[64];
          // A message may arrive in pieces, so reads are joined until one of 0 bytes marks the
          // end. A failed read also ends the loop and keeps what came before.
          while (auto got = stream->read_some(buffer, sizeof buffer)) {
            if (*got == 0) break;
            bytes.append(buffer, *got);
          }
          // No lock guards this vector: received() joins the thread before it reads.
          received_.push_back(std::move(bytes));
        }
      });
    }
    ~TakingListener() { join(); }
    std::string address() const { return to_text(listener_.local_address()); }
    // What each connection carried, once all were taken.
    const std::vector<std::string>& received() {
      join();
      return received_;
    }

   private:
    void join() {
      // Both received() and the destructor come here, so a second call must do nothing. Destroying
      // a thread that is still joinable would end the program.
      if (thread_.joinable()) thread_.join();
    }
    platform::TcpListener listener_;
    std::vector<std::string> received_;
    std::thread thread_;
  };

  void expect_outcome(const SendOutcome& outcome, std::string_view target, SendStatus status, bool queued) {
    EXPECT_EQ(outcome.target, target);
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.queued, queued);
  }
};

TEST_F(Send, TargetsThatNameNoPerchAreNoPerch) {
  for (const char* target : {"missing", "", "..", "../escape", "a/b", "c:"}) {
    expect_outcome(sent(target, "alice", "hello"), target, SendStatus::NoPerch, false);
    // A blank body changes nothing here: the target is judged before the message.
    expect_outcome(sent(target, "alice", "   "), target, SendStatus::NoPerch, false);
  }
  EXPECT_FALSE(fs::exists(moxery() / "missing"));
  EXPECT_FALSE(fs::exists(home() / "escape"));
}

TEST_F(Send, BlankBodiesAreEmptyMessagesAndTouchNothing) {
  auto offline = make_perch("bob");
  make_online("carol");
  for (const char* body : {"", "   ", "\t\r\n", "\xe3\x80\x80\xc2\xa0"}) {  // U+3000, U+00A0
    expect_outcome(sent("bob", "alice", body), "bob", SendStatus::EmptyMessage, false);
    expect_outcome(sent("carol", "alice", body), "carol", SendStatus::EmptyMessage, false);
  }
  EXPECT_FALSE(fs::exists(offline / "spool.db"));
  EXPECT_FALSE(fs::exists(offline / ".has-messages"));
  EXPECT_FALSE(fs::exists(moxery() / ".registry"));
}

TEST_F(Send, AnOfflinePerchGetsTheTrimmedBodyQueued) {
  auto dir = make_perch("bob");
  expect_outcome(sent("bob", "alice", "  hi  "), "bob", SendStatus::Queued, true);
  expect_outcome(sent("bob", "", "\n two  words \n"), "bob", SendStatus::Queued, true);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from, "alice");
  EXPECT_EQ(rows[0].body, "hi");
  EXPECT_EQ(rows[1].from, "");
  EXPECT_EQ(rows[1].body, "two  words");
  // Comparing the whole result, not just its text, also shows that the marker exists: a failed
  // read would not equal an empty string.
  EXPECT_EQ(read_file(dir / ".has-messages"), "");
}

// A sender is verified when the sending process (or one of its ancestors)
// holds its perch, and only claimed when it is just named; a home that asks
// for verified senders refuses the claimed ones.
TEST_F(Send, RecordsWhetherTheSenderWasVerifiedAndCanRequireIt) {
  make_perch("bob");
  const auto home = Home::resolve();
  // carol's perch is held by this very process, so sends in her name are verified; dave has no
  // perch and is just a name.
  ASSERT_TRUE(join(home, "carol", self()).has_value());
  ASSERT_TRUE(send(home, "bob", "carol", "held by this process").has_value());
  ASSERT_TRUE(send(home, "bob", "dave", "only named").has_value());
  ASSERT_TRUE(send(home, "bob", "", "no sender").has_value());
  auto pending = pending_messages(home, "bob");
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].sender, Sender::Verified);
  EXPECT_EQ((*pending)[1].sender, Sender::Claimed);
  EXPECT_EQ((*pending)[2].sender, Sender::Claimed);
  EXPECT_EQ(testing::without_ids(human_message((*pending)[0])).substr(22), "carol: held by this process\n");
  EXPECT_EQ(testing::without_ids(human_message((*pending)[1])).substr(22), "(unverified) dave: only named\n");

  // Set after home was resolved and still obeyed, so the setting is read when a message is sent.
  testing::EnvGuard strict("MOX_VERIFIED_SENDERS", "require");
  auto refused = send(home, "bob", "dave", "again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("not verified"), std::string::npos) << refused.error();
  EXPECT_TRUE(send(home, "bob", "carol", "still fine").has_value());
  // Three from before and one from carol: the refused message left no row.
  EXPECT_EQ(pending_messages(home, "bob")->size(), 4u);
}

TEST_F(Send, AnOnlinePerchIsSentEvenWhenTheMessageIsSpooled) {
  make_online("carol");
  auto unreadable = make_perch("dave");
  write(unreadable / "ready", "");
  // Cut-off JSON: with the ready file in place the perch still counts as online.
  write(unreadable / "info.json", "{");
  expect_outcome(sent("carol", "alice", "hi"), "carol", SendStatus::Sent, false);
  expect_outcome(sent("dave", "alice", "hi"), "dave", SendStatus::Sent, false);
  EXPECT_EQ(spooled("carol").size(), 1u);
  EXPECT_EQ(spooled("dave").size(), 1u);
}

TEST_F(Send, ARegisteredListenerGetsTheMessageOverTcpInstead) {
  TakingListener listener(2);
  make_perch("bob");
  // The registered pid belongs to no running process, yet the address is tried and the message
  // delivered.
  ASSERT_TRUE(register_agent("bob", listener.address(), testing::kFreePid, "t", moxery()));

  // The status follows the online test alone: bob is offline, so Queued.
  expect_outcome(sent("bob", "alice", " hi "), "bob", SendStatus::Queued, true);
  expect_outcome(sent("bob", "", "x"), "bob", SendStatus::Queued, true);
  // Each message is a four-byte length, high byte first, and then the text. 0x16 is 22: 19 bytes
  // for the reply line with its newline and 3 for hi and its newline. An empty sender gets no
  // reply line, so the second text is 2 bytes. The sizes are given apart because the leading zero
  // bytes would end a C string at once.
  const char* expected[] = {"\0\0\0\x16__REPLY_TO__:alice\nhi\n", "\0\0\0\x02x\n"};
  const std::size_t sizes[] = {4 + 22, 4 + 2};
  const auto& received = listener.received();
  ASSERT_EQ(received.size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(received[i], std::string(expected[i], sizes[i]));
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_FALSE(fs::exists(moxery() / "bob" / ".has-messages"));
}

// A listener that never takes the message (stopped, or gone mid-way) has not
// got it, whatever the kernel buffered: the message goes to the spool.
TEST_F(Send, AListenerThatNeverTakesTheMessageLeavesItInTheSpool) {
  // Nothing accepts here, but the kernel completes connections from the backlog, so a sender can
  // connect and write without an error.
  auto listener = platform::TcpListener::bind(*parse_socket_address("127.0.0.1:0"), 4);
  ASSERT_TRUE(listener) << listener.error();
  make_perch("bob");
  ASSERT_TRUE(register_agent("bob", to_text(listener->local_address()), self(), "t", moxery()));
  expect_outcome(sent("bob", "alice", "are you there?"), "bob", SendStatus::Queued, true);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "are you there?");
  EXPECT_EQ(agent_address("bob", moxery()), to_text(listener->local_address()));  // alive: it may be slow
}

// After a listener died, another user's process may bind its port: it must
// not read the message, which goes to the spool, and the stale entry goes.
TEST_F(Send, NeverHandsAMessageToAnotherUsersListener) {
  if (auto why = testing::cannot_act_as_other_user()) GTEST_SKIP() << *why;
  const auto scratch = testing::make_temp_dir("mox-foreign");
  fs::permissions(scratch, fs::perms::all);  // the other user writes its port here
  const auto port_file = scratch / "port";
  auto stranger = testing::start_as_other_user(testing::helper_program(),
                                               {"listen-once", path_to_text(port_file), "5000"});
  std::string port;
  // Waits about ten seconds at most, 1000 rounds of 10 ms, for the helper to write its port; until
  // then the file may be missing, which reads as empty.
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    port = read_file(port_file).value_or("");
    if (port.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(port.empty());
  make_perch("alice");
  ASSERT_TRUE(register_agent("alice", "127.0.0.1:" + port, testing::kFreePid, "t", moxery()));

  expect_outcome(sent("alice", "bob", "for alice's eyes only"), "alice", SendStatus::Queued, true);
  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "for alice's eyes only");
  EXPECT_EQ(agent_address("alice", moxery()), std::nullopt);
  auto exit = stranger.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_EQ(exit->out, "0\n") << exit->err;  // it read not a byte
  fs::remove_all(scratch);
}

TEST_F(Send, AnUnansweredAddressLosesItsEntryOnlyWhenItsProcessIsGone) {
  struct Case {
    const char* target;
    std::string address;
    // SQL text, not a number, so that a row can hold a pid that is no integer.
    std::string pid_sql;
    bool entry_stays;
  };
  const auto refused = refusing_address();
  // The entry goes when the address refuses and its pid is known to be dead. A pid that cannot be
  // read proves nothing, and an address that is not numeric is not tried, so those entries stay
  // even though the last one's process is gone.
  const Case cases[] = {
      {"dead", refused, std::to_string(testing::kFreePid), false},
      {"alive", refused, std::to_string(self()), true},
      {"no-pid", refused, "'abc'", true},
      {"bad-address", "localhost:4000", std::to_string(testing::kFreePid), true},
  };
  for (const auto& c : cases) {
    make_perch(c.target);
    auto registry = open_registry(moxery());
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->execute("INSERT INTO agents VALUES ('" + std::string(c.target) + "', '" + c.address +
                                  "', " + c.pid_sql + ", 't')"));
    expect_outcome(sent(c.target, "alice", "hi"), c.target, SendStatus::Queued, true);
    EXPECT_EQ(agent_address(c.target, moxery()).has_value(), c.entry_stays) << c.target;
    auto rows = spooled(c.target);
    ASSERT_EQ(rows.size(), 1u) << c.target;
    EXPECT_EQ(rows[0].body, "hi");
  }
}

TEST_F(Send, AMessageThatCanBeNeitherSentNorQueuedIsAnError) {
  auto dir = make_perch("bob");
  // A directory in place of the database file makes opening the spool fail.
  fs::create_directory(dir / "spool.db");
  auto outcome = send("bob", "alice", "hi");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().rfind("message to bob was not delivered: ", 0), 0u) << outcome.error();
  EXPECT_FALSE(fs::exists(dir / ".has-messages"));

  auto online = make_online("carol");
  fs::create_directory(online / "spool.db");
  // An online perch would count as Sent, but a message that was stored nowhere is an error there
  // too.
  EXPECT_FALSE(send("carol", "alice", "hi"));

  // Over TCP the spool is never needed.
  TakingListener listener(1);
  ASSERT_TRUE(register_agent("bob", listener.address(), self(), "t", moxery()));
  expect_outcome(sent("bob", "alice", "hi"), "bob", SendStatus::Queued, true);
}

}  // namespace
}  // namespace mox
