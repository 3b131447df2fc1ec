// The NATS helper of a statically linked mox: the bytes of its protocol, the
// real mox-nats refusing what it does not understand, and mox's side of the
// pipe making a helper that fails an error of the call. mox looks for its
// helper beside the running program; beside this one lies a stand-in named
// mox-nats (the tests' helper program, doing what MOX_FAKE_NATS says).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nats/client.hpp"
#include "nats/helper_protocol.hpp"
#include "fixtures/start_program.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using namespace std::chrono_literals;
using nats::helper::Json;
using testing::EnvGuard;

TEST(HelperProtocol, Base64CarriesAnyBytesAndRefusesTextThatIsNotCanonical) {
  EXPECT_EQ(nats::helper::to_base64("foobar"), "Zm9vYmFy");
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\x80\n", 4)}) {
    EXPECT_EQ(nats::helper::from_base64(nats::helper::to_base64(bytes)), bytes);
  }
  for (const char* text : {"Zm9", "Zm9v=", "Z===", "Zh==", "Zm9=v", "Zm 9v", "===="}) {
    EXPECT_EQ(nats::helper::from_base64(text), std::nullopt) << text;
  }
}

// Every request that is not understood gets an error of its own, and the
// helper goes on to the next one.
TEST(HelperProgram, RefusesWhatItDoesNotUnderstand) {
  const struct {
    std::string request;
    std::string error;
  } cases[] = {
      {"not json", "a request that is not JSON"},
      {"[1,2]", "a request without an operation"},
      {R"({"op":"publish","subject":"a","payload":"","message_id":"m"})", "not connected"},
      {R"({"op":"connect","protocol":1})", "invalid connect request"},
      {R"({"op":"connect","protocol":99,"url":"nats://127.0.0.1:1","inbox_prefix":"","timeout_ms":10,)"
       R"("keep_reconnecting":false})",
       "different versions"},
  };
  auto helper = testing::start_program(MOX_NATS_PROGRAM, {}, true);
  std::string input;
  for (const auto& c : cases) input += c.request + "\n";
  helper.write_input(input);
  auto exit = helper.drain_and_wait();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->code, 0);
  std::istringstream answers(exit->out);
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(answers, line)) << c.request;
    auto answer = Json::parse(line);
    ASSERT_EQ(answer.size(), 1u) << line;
    EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << line;
  }
  EXPECT_FALSE(std::getline(answers, line)) << line;
}

class FailingHelper : public ::testing::Test {
 protected:
  // The secrets that no error may show.
  static constexpr std::string_view kPassword = "hunter2";
  static constexpr std::string_view kServer = "127.0.0.1:9";
  const nats::Settings settings{.url = "nats://" + std::string(kServer),
                                .creds_file = std::nullopt,
                                .user = nats::UserPassword{"u", std::string(kPassword)},
                                .inbox_prefix = "",
                                .timeout = 50ms};

  static void expect_error(const std::string& error, std::string_view what) {
    EXPECT_NE(error.find(what), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
    EXPECT_EQ(error.find(kServer), std::string::npos) << error;
  }
};

TEST_F(FailingHelper, IsAnErrorOfTheCallNeverACrashOrAHang) {
  ASSERT_TRUE(nats::available()) << nats::built_without_nats();
  const struct {
    std::string behaviour;
    std::string error;
  } cases[] = {
      {"exit 3", "it ended"},
      {"out nonsense\\n", "a line that is no JSON object"},
      {"out {\"ok\":false}\\n", "an answer without \"ok\""},
      {"out {\"error\":1}\\n", "an answer without \"ok\""},
      {"sleep 60000", "no answer in time"},
  };
  for (const auto& c : cases) {
    EnvGuard fake("MOX_FAKE_NATS", c.behaviour);
    auto connection = nats::Connection::connect(settings);
    ASSERT_FALSE(connection) << c.behaviour;
    expect_error(connection.error(), c.error);
  }
}

// A relay lives on with a Connection whose helper died: each call fails.
TEST_F(FailingHelper, ThatEndsAfterConnectingFailsEveryLaterCall) {
  EnvGuard fake("MOX_FAKE_NATS", "out {\"ok\":true}\\n");
  auto connection = nats::Connection::connect(settings);
  ASSERT_TRUE(connection) << connection.error();
  auto published = connection->publish("mox.s.msg.b", "hello", "m1");
  ASSERT_FALSE(published);
  expect_error(published.error(), "it ended");
  auto bucket = connection->key_value("roster", 60s);
  ASSERT_FALSE(bucket);
  expect_error(bucket.error(), "it ended");
}

}  // namespace
}  // namespace mox
