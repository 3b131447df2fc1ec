#include "commands/relay/remote_message.hpp"

#include <gtest/gtest.h>

#include "stores/wire.hpp"

namespace mox {
namespace {

TEST(RemoteMessage, RoundTrips) {
  RemoteMessage m{new_message_id(), "bob", "alice", "a", "hi\nthere", false};
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->message_id, m.message_id);
  EXPECT_EQ(back->to, "bob");
  EXPECT_EQ(back->from, "alice");
  EXPECT_EQ(back->machine, "a");
  EXPECT_EQ(back->body, "hi\nthere");
  EXPECT_FALSE(back->notice);
  EXPECT_NE(new_message_id(), m.message_id);
}

// What arrives from another machine is refused unless it is exactly a message.
TEST(RemoteMessage, RefusesWhatIsNotExactlyAMessage) {
  const std::string valid_prefix = R"({"id":"m1","to":"bob","from":"alice","machine":"a",)";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      valid_prefix + R"("body":"hi"})",                                   // a field missing
      valid_prefix + R"("body":"hi","notice":false,"extra":1})",          // one too many
      valid_prefix + R"("body":7,"notice":false})",                       // wrong type
      valid_prefix + R"("body":"hi","notice":"no"})",
      valid_prefix + R"("body":"  \n ","notice":false})",                 // blank
      valid_prefix + "\"body\":\"\xff\xfe\",\"notice\":false}",           // not UTF-8
      R"({"id":"m1","to":"../x","from":"alice","machine":"a","body":"hi","notice":false})",
      R"({"id":"m1","to":"bob","from":"al\nice","machine":"a","body":"hi","notice":false})",  // forged line
      R"({"id":"m1","to":"bob","from":"alice","machine":"a.b","body":"hi","notice":false})",
      R"({"id":"m 1","to":"bob","from":"alice","machine":"a","body":"hi","notice":false})",
      valid_prefix + "\"body\":\"" + std::string(kMaxFrameBytes, 'x') + "\",\"notice\":false}",  // too large
  };
  for (const auto& payload : cases) EXPECT_FALSE(decode(payload)) << payload.substr(0, 120);
  EXPECT_TRUE(decode(valid_prefix + R"("body":"hi","notice":false})"));
  EXPECT_TRUE(decode(R"({"id":"m1","to":"bob","from":"","machine":"a","body":"hi","notice":true})"));
}

}  // namespace
}  // namespace mox
