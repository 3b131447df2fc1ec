// One conversation followed through every view on the command line: the ids
// that send prints, recv, listen, sent, thread and the history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "stores/sqlite.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using Json = nlohmann::json;
using testing::EnvGuard;
using testing::ids_in;
using testing::run_mox;

// Each test runs the mox program as separate processes against one temporary home and compares
// what the commands print about the same message. The home and its databases are all that passes
// between the commands, so the order of the calls is itself part of each test.
class MessageIdViews : public testing::TempHome {
 protected:
  // The one id that a send printed.
  static std::string id_of(const testing::MoxRun& sent) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a string.
    EXPECT_EQ(sent.code, 0) << sent.err;
    auto ids = ids_in(sent.out);
    EXPECT_EQ(ids.size(), 1u) << sent.out;
    // With no id printed, front() would be undefined behaviour; the empty string lets the test go
    // on after the failure above has been reported.
    return ids.empty() ? "" : ids.front();
  }

  // Returns the whole JSON object, from which callers take "messages". If the command printed no
  // JSON, parse throws and ends the test, after the exit code has been reported.
  static Json sent_by(const std::string& id) {
    auto run = run_mox({"sent", id, "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    return Json::parse(run.out);
  }

  // Both variables are cleared for the commands started here, so a perch id set in the developer's
  // own shell can't become a default.
  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard live_{"LIVE", std::nullopt};
};

TEST_F(MessageIdViews, OneConversationThroughRecvSentThreadAndHistory) {
  // Neither perch has a listener, so messages wait in the spool; the "queued" state below depends
  // on that.
  make_perch("alice");
  make_perch("bob");
  const auto question = id_of(run_mox({"send", "bob", "can you review #12 today?", "--from", "alice"}));
  // `sent` is a copy of the array at this moment. It has to be fetched again after each step that
  // should change the state.
  auto sent = sent_by("alice")["messages"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message_id"], question);
  EXPECT_EQ(sent[0]["target"], "bob");
  EXPECT_EQ(sent[0]["state"], "queued");
  EXPECT_TRUE(sent[0]["shown_at"].is_null());

  // Reading is what moves the question from "queued" to "shown", and the sender's record names the
  // command that showed it.
  auto read = run_mox({"recv", "bob"});
  EXPECT_NE(read.out.find("alice [id " + question + "]: can you review #12 today?\n"), std::string::npos)
      << read.out;
  sent = sent_by("alice")["messages"];
  EXPECT_EQ(sent[0]["state"], "shown");
  EXPECT_EQ(sent[0]["shown_by"], "recv");
  EXPECT_TRUE(sent[0]["shown_at"].is_number());

  auto answered = run_mox({"send", "alice", "yes, after lunch", "--from", "bob", "--reply-to", question, "--json"});
  ASSERT_EQ(answered.code, 0) << answered.err;
  const auto answer = Json::parse(answered.out)["message_id"].get<std::string>();
  EXPECT_EQ(testing::without_ids(answered.out), R"({"target":"alice","status":"queued","queued":true})" "\n");

  auto inbox = Json::parse(run_mox({"recv", "alice", "--json"}).out)["messages"];
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["message_id"], answer);
  EXPECT_EQ(inbox[0]["reply_to"], question);
  EXPECT_EQ(inbox[0]["re"], "can you review #12 today?");
  // Still the question: the answer was sent by bob, so it isn't among alice's sent messages but is
  // recorded on the one it answers.
  sent = sent_by("alice")["messages"];
  EXPECT_EQ(sent[0]["state"], "answered");
  EXPECT_EQ(sent[0]["answer_id"], answer);
  EXPECT_EQ(sent[0]["answered_by"], "bob");
  EXPECT_NE(run_mox({"sent", "alice"}).out.find(question + "  bob  answered"), std::string::npos);

  // History: the messages shown before, then the pending ones.
  ASSERT_EQ(run_mox({"send", "alice", "one more thing", "--from", "bob"}).code, 0);
  // The answer was already shown by the recv above, so it comes back as history, while "one more
  // thing" is still pending. This call uses up the pending one too, which is why the next recv
  // finds nothing.
  auto all = run_mox({"recv", "alice", "--all"});
  const auto first = all.out.find("bob [id " + answer + ", re: \"can you review #12 today?\"]: yes, after lunch\n");
  EXPECT_NE(first, std::string::npos) << all.out;
  EXPECT_GT(all.out.find("one more thing"), first) << all.out;
  EXPECT_EQ(Json::parse(run_mox({"recv", "alice", "--json"}).out)["messages"].size(), 0u);

  // Either id leads to the same thread, question first. "one more thing" passed between the same
  // two perches but was sent without --reply-to, so it stays out.
  for (const auto& id : {question, answer}) {
    auto thread = run_mox({"thread", id});
    ASSERT_EQ(thread.code, 0) << thread.err;
    const auto asked_at = thread.out.find("alice -> bob [id " + question + "]: can you review #12 today?\n");
    const auto answered_at = thread.out.find("bob -> alice [id " + answer + ", re: \"can you review");
    EXPECT_NE(asked_at, std::string::npos) << thread.out;
    EXPECT_NE(answered_at, std::string::npos) << thread.out;
    EXPECT_LT(asked_at, answered_at) << thread.out;
    EXPECT_EQ(thread.out.find("one more thing"), std::string::npos) << thread.out;
  }
  auto thread = Json::parse(run_mox({"thread", question, "--json"}).out)["messages"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["to"], "bob");
  EXPECT_EQ(thread[1]["message_id"], answer);
  // Exit code 1 means a well-formed id that no message has; 2 means the text isn't an id at all.
  EXPECT_EQ(run_mox({"thread", "0000000000nothingthere0000"}).code, 1);
  EXPECT_EQ(run_mox({"thread", "not an id"}).code, 2);
  EXPECT_EQ(run_mox({"send", "bob", "x", "--reply-to", "not an id"}).code, 2);
}

// A listener is given the sender's id over TCP, shows it, and its showing
// reaches the sender's receipts.
TEST_F(MessageIdViews, AListenerShowsTheSendersIdAndTheSenderLearnsItWasShown) {
  make_perch("bob");
  // With --count 1 the listener exits after one message, which lets drain_and_wait below return.
  auto listener = testing::start_mox({"listen", "alice", "--json", "--count", "1"});
  // The send must wait until the registry names this listener's process; earlier, there would be
  // no address to deliver to over TCP.
  ASSERT_TRUE(testing::eventually([&] { return agent_pid("alice", moxery()) == listener.pid(); }));
  const auto id = id_of(run_mox({"send", "alice", "hi", "--from", "bob"}));
  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  auto heard = Json::parse(exit->out);
  EXPECT_EQ(heard["message_id"], id);
  EXPECT_EQ(heard["body"], "hi");
  auto sent = sent_by("bob")["messages"];
  ASSERT_EQ(sent.size(), 1u);
  // "status" keeps how the send itself went, while "state" follows the message afterwards: here
  // "sent" and "shown" stand side by side.
  EXPECT_EQ(sent[0]["status"], "sent");
  EXPECT_EQ(sent[0]["state"], "shown");
  EXPECT_EQ(sent[0]["shown_by"], "listen");
}

// A listener that does not say it reads ids (one of an older mox) gets the
// frame every peer knows; its message gets an id where it is stored, and the
// sender's record says that nothing more can be known of it.
TEST_F(MessageIdViews, AListenerThatReadsNoIdsGetsThePlainFrame) {
  make_perch("bob");
  auto listener = testing::start_mox({"listen", "alice", "--json", "--count", "1"});
  ASSERT_TRUE(testing::eventually([&] { return agent_pid("alice", moxery()) == listener.pid(); }));
  {
    // Done after the listener has registered, so that it stays reachable but no longer counts as a
    // reader of ids. The block closes this connection before send opens the registry from its own
    // process.
    auto registry = db::Connection::open(moxery() / ".registry");
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->execute("DELETE FROM id_readers"));
  }
  const auto id = id_of(run_mox({"send", "alice", "hi", "--from", "bob"}));
  auto exit = listener.drain_and_wait();
  ASSERT_TRUE(exit.has_value()) << exit.error();
  auto heard = Json::parse(exit->out);
  EXPECT_EQ(heard["body"], "hi");
  EXPECT_TRUE(heard["message_id"].is_string());
  // The two ids differ, so the showing can't be matched to bob's record: unlike in the test above,
  // it stays at "sent" with no shown_at.
  EXPECT_NE(heard["message_id"], id);
  auto sent = sent_by("bob")["messages"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"], "sent");
  EXPECT_TRUE(sent[0]["shown_at"].is_null());
  EXPECT_NE(run_mox({"sent", "bob"}).out.find("gave it an id of its own"), std::string::npos);
}

// A spool written before ids were kept opens, shows its old messages without
// one and takes new ones with theirs.
TEST_F(MessageIdViews, ASpoolFromBeforeIdsShowsItsMessagesWithoutOne) {
  make_perch("alice");
  {
    auto spool = db::Connection::open(moxery() / "alice" / "spool.db");
    ASSERT_TRUE(spool);
    // Builds the spool by hand, and the row names no id. Its created_at of 60 is seconds since the
    // epoch, which recv prints below as 1970-01-01T00:01:00Z.
    ASSERT_TRUE(spool->execute(kSpoolSchema));
    ASSERT_TRUE(spool->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'old words', 60)"));
  }
  // The first mox command to meet the hand-made spool, so it also tests that a new message can be
  // added to it.
  ASSERT_EQ(run_mox({"send", "alice", "new words", "--from", "bob"}).code, 0);
  // --peek leaves both messages pending, so the recv --json below still gets two.
  auto shown = run_mox({"recv", "alice", "--peek"});
  EXPECT_NE(shown.out.find("1970-01-01T00:01:00Z  (unverified) bob: old words\n"), std::string::npos) << shown.out;
  EXPECT_EQ(ids_in(shown.out).size(), 0u);
  EXPECT_EQ(testing::without_ids(shown.out).find("[id"), std::string::npos) << shown.out;
  auto json = Json::parse(run_mox({"recv", "alice", "--json"}).out)["messages"];
  // Oldest first: the hand-written row has a null id, the message from send has its own.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_TRUE(json[0]["message_id"].is_null());
  EXPECT_TRUE(json[1]["message_id"].is_string());
}

}  // namespace
}  // namespace mox
