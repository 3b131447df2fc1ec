/*
 * Covers what relays exchange between machines: the JSON form of a message, the subject it is
 * published on, and the credentials used to connect. Encoding and decoding are tested as a pair,
 * then decoding is fed hand-written payloads that each break one rule, since its input comes from
 * elsewhere. Subjects are likewise built and parsed back into their two machine names. The
 * credentials tests write a file in a temporary home and check which settings its content selects.
 */
#include "commands/relay/remote_message.hpp"

#include <gtest/gtest.h>

#include "base/message_id.hpp"

#include "commands/relay/config.hpp"
#include "fixtures/temp_home.hpp"
#include "stores/file_io.hpp"
#include "stores/wire.hpp"

namespace mox {
namespace {

TEST(RemoteMessage, RoundTrips) {
  // The initialiser stops at the notice flag, so verified keeps its default, which the check below
  // expects to be false.
  RemoteMessage m{make_message_id(), "bob", "alice", "a", "hi\nthere", false};
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->message_id, m.message_id);
  EXPECT_EQ(back->to, "bob");
  EXPECT_EQ(back->from, "alice");
  EXPECT_EQ(back->machine, "a");
  EXPECT_EQ(back->body, "hi\nthere");
  EXPECT_FALSE(back->notice);
  EXPECT_FALSE(back->verified);
  EXPECT_NE(make_message_id(), m.message_id);

  m.verified = true;
  EXPECT_TRUE(decode(encode(m))->verified);
  // From a mox that did not say: unverified.
  auto older = decode(R"({"id":"m1","to":"bob","from":"alice","machine":"a","body":"hi","notice":false})");
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->verified);
}

// What a message answers, and a receipt, travel only when there is one: a
// message that answers none reads as before, and a relay of an earlier
// version, which refuses fields it does not know, still takes it.
TEST(RemoteMessage, CarriesWhatItAnswersAndReceiptsOnlyWhenSet) {
  RemoteMessage m{make_message_id(), "bob", "alice", "a", "hi", false};
  // Searches the encoded text itself, because decoding would give the same result for an absent
  // field and an empty one.
  EXPECT_EQ(encode(m).find("reply_to"), std::string::npos);
  EXPECT_EQ(encode(m).find("receipt"), std::string::npos);
  m.reply_to = make_message_id();
  auto answer = decode(encode(m));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->reply_to, m.reply_to);

  // A receipt travels the opposite way to the message it concerns, so recipient and sender are
  // swapped and the machine is now b. Its own id differs from the original, which is named in the
  // receipt's "of" field instead.
  RemoteMessage receipt{"r" + m.message_id, "alice", "bob", "b", "receipt", true};
  receipt.receipt = RemoteReceipt{m.message_id, 1000, 1005, "hook wait"};
  auto back = decode(encode(receipt));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->receipt.has_value());
  EXPECT_EQ(back->receipt->of, m.message_id);
  EXPECT_EQ(back->receipt->stored_at, 1000);
  EXPECT_EQ(back->receipt->shown_at, 1005);
  EXPECT_EQ(back->receipt->shown_by, "hook wait");

  // The text stops right before the notice value, so each case supplies that value and the rest of
  // the object. All but the first say true, which keeps the missing notice flag from being the
  // reason they are refused.
  const std::string head = R"({"id":"r1","to":"alice","from":"bob","machine":"b","body":"receipt","notice":)";
  const std::string refused[] = {
      head + R"(false,"receipt":{"of":"m1","stored_at":1}})",                      // a receipt that is no notice
      head + R"(true,"receipt":{"of":"m 1","stored_at":1}})",                      // of no message id
      head + R"(true,"receipt":{"of":"m1"}})",                                     // no time
      head + R"(true,"receipt":{"of":"m1","stored_at":1,"extra":2}})",             // more than a receipt
      head + R"(true,"receipt":{"of":"m1","stored_at":1,"shown_by":"\u001b[2J"}})",  // a view that is no name
      head + R"(true,"reply_to":"a\nb"})",                                         // answers no message id
  };
  for (const auto& payload : refused) EXPECT_FALSE(decode(payload)) << payload;
}

// What arrives from another machine is refused unless it is exactly a message.
TEST(RemoteMessage, RefusesWhatIsNotExactlyAMessage) {
  // The closing checks decode this same prefix with a good ending, which proves that the refusals
  // built on it come from the endings.
  const std::string valid_prefix = R"({"id":"m1","to":"bob","from":"alice","machine":"a",)";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      valid_prefix + R"("body":"hi"})",                                   // a field missing
      valid_prefix + R"("body":"hi","notice":false,"extra":1})",          // one too many
      valid_prefix + R"("body":7,"notice":false})",                       // wrong type
      valid_prefix + R"("body":"hi","notice":"no"})",
      valid_prefix + R"("body":"hi","notice":false,"verified":1})",
      valid_prefix + R"("body":"  \n ","notice":false})",                 // blank
      valid_prefix + "\"body\":\"\xff\xfe\",\"notice\":false}",           // not UTF-8
      R"({"id":"m1","to":"../x","from":"alice","machine":"a","body":"hi","notice":false})",
      R"({"id":"m1","to":"bob","from":"al\nice","machine":"a","body":"hi","notice":false})",  // forged line
      R"({"id":"m1","to":"bob","from":"alice","machine":"a.b","body":"hi","notice":false})",
      R"({"id":"m 1","to":"bob","from":"alice","machine":"a","body":"hi","notice":false})",
      valid_prefix + "\"body\":\"" + std::string(kMaxFrameBytes, 'x') + "\",\"notice\":false}",  // too large
  };
  // The output is cut to 120 bytes because one payload is larger than a whole frame.
  for (const auto& payload : cases) EXPECT_FALSE(decode(payload)) << payload.substr(0, 120);
  EXPECT_TRUE(decode(valid_prefix + R"("body":"hi","notice":false})"));
  // An empty sender is accepted here, in a notice.
  EXPECT_TRUE(decode(R"({"id":"m1","to":"bob","from":"","machine":"a","body":"hi","notice":true})"));
}

}  // namespace
}  // namespace mox

namespace mox {
namespace {

TEST(MessageSubject, NamesBothMachines) {
  // The receiving machine comes before the sending one, so a machine can subscribe to everything
  // meant for it with a single wildcard in the last place.
  EXPECT_EQ(message_subject("mox", "build", "laptop"), "mox.mox.msg.build.laptop");
  EXPECT_EQ(messages_for("mox", "build"), "mox.mox.msg.build.*");
  auto machines = machines_of("mox.mox.msg.build.laptop");
  ASSERT_TRUE(machines);
  EXPECT_EQ(machines->to, "build");
  EXPECT_EQ(machines->from, "laptop");
  // Parsing needs exactly two non-empty machine names after the fixed prefix, so a missing or
  // extra token, a foreign prefix, a wildcard and an empty name are all refused.
  for (const char* subject : {"", "mox.mox.msg.build", "mox.mox.msg.build.laptop.x", "nats.mox.msg.a.b",
                              "mox.mox.kv.a.b", "mox.mox.msg.a.*", "mox.mox.msg..b", "mox.mox.msg.a."}) {
    EXPECT_FALSE(machines_of(subject)) << subject;
  }
}

class Credentials : public testing::TempHome {};

TEST_F(Credentials, AUserJwtFileOrAUserAndPassword) {
  const auto file = home() / "machine.creds";
  nats::Settings settings;
  ASSERT_TRUE(write_file(file, "-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n"));
  ASSERT_TRUE(read_credentials(file, settings));
  // For a JWT file the settings keep the path, not the content, and the user stays unset.
  EXPECT_EQ(settings.creds_file, file);
  EXPECT_FALSE(settings.user);

  // Starts from fresh settings, or the path set above would still be there beside the user and
  // password.
  settings = {};
  // Only the first line counts, without its carriage return, and it splits at the first colon:
  // "build:pa:ss word" gives the user "build" and the password "pa:ss word".
  ASSERT_TRUE(write_file(file, "build:pa:ss word\r\nignored\n"));
  ASSERT_TRUE(read_credentials(file, settings));
  ASSERT_TRUE(settings.user);
  EXPECT_EQ(settings.user->user, "build");
  EXPECT_EQ(settings.user->password, "pa:ss word");

  // The last text has a usable pair on its second line, but the empty first line already decides
  // the refusal.
  for (const char* text : {"", "no colon here", ":password", "user:", "\nbuild:secret"}) {
    ASSERT_TRUE(write_file(file, text));
    auto read = read_credentials(file, settings);
    ASSERT_FALSE(read) << text;
    // Error text may end up in logs or on a terminal, so it must not quote the file's content.
    EXPECT_EQ(read.error().find("secret"), std::string::npos) << read.error();
  }
  EXPECT_FALSE(read_credentials(home() / "missing", settings));
}

}  // namespace
}  // namespace mox
