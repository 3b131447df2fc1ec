// `mox relay` between two homes that stand for two machines, "a" and "b",
// through a real nats-server on a loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "commands/relay/config.hpp"
#include "commands/relay/remote_message.hpp"
#include "nats/client.hpp"
#include "base/socket_address.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "fixtures/message_ids.hpp"
#include "fixtures/nats_server.hpp"
#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::eventually;
using Json = nlohmann::json;

// One machine: a home of its own, its name, and its credentials when the
// server asks for them.
struct Machine {
  std::string name;
  fs::path home;
  fs::path creds;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::nats_unavailable()) GTEST_SKIP() << *why;
    a_ = {"a", testing::make_temp_dir("mox-home-a"), {}};
    b_ = {"b", testing::make_temp_dir("mox-home-b"), {}};
    start_server();
  }

  virtual void start_server() { server_.emplace(); }

  void TearDown() override {
    for (auto* m : {&a_, &b_}) {
      std::error_code ec;
      if (!m->home.empty()) fs::remove_all(m->home, ec);
    }
  }

  // Runs mox as machine `m` would, with `input` on its standard input.
  testing::MoxRun on(const Machine& m, const std::vector<std::string>& args,
                     std::optional<std::string_view> input = std::nullopt) {
    auto env = environment(m);
    return testing::run_mox(args, input);
  }

  platform::Child start_on(const Machine& m, const std::vector<std::string>& args) {
    auto env = environment(m);
    return testing::start_mox(args);
  }

  // A perch that exists but is not online: its messages go to its spool.
  static void make_perch(const Machine& m, std::string_view id) { fs::create_directories(m.home / "moxery" / id); }

  Json recv(const Machine& m, std::string_view id) {
    auto run = on(m, {"recv", std::string(id), "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    return Json::parse(run.out)["messages"];
  }

  Json roster(const Machine& m) {
    auto run = on(m, {"list", "--machines", "--json"});
    if (run.code != 0) return Json::array();
    return Json::parse(run.out)["machines"];
  }

  static bool lists(const Json& machines, std::string_view machine, std::string_view id) {
    for (const auto& entry : machines) {
      if (entry["machine"] != machine) continue;
      for (const auto& perch : entry["perches"]) {
        if (perch["id"] == id) return true;
      }
    }
    return false;
  }

  static void stop(platform::Child& child) {
    platform::terminate_process(child.pid());
    static_cast<void>(child.drain_and_wait());
  }

  std::optional<testing::NatsServer> server_;
  Machine a_, b_;
  EnvGuard mox_{"MOX", std::nullopt};

 private:
  // Only what a user must set: the homes lie apart and the stream is the
  // default one.
  struct Environment {
    EnvGuard home, machine, url, stream, creds;
  };
  std::unique_ptr<Environment> environment(const Machine& m) {
    const auto creds = m.creds.empty() ? std::nullopt : std::optional<std::string>(path_to_text(m.creds));
    return std::unique_ptr<Environment>(new Environment{{"JARN_HOME", path_to_text(m.home)},
                                                        {"MOX_MACHINE", m.name},
                                                        {"MOX_NATS_URL", server_->url()},
                                                        {"MOX_NATS_STREAM", std::nullopt},
                                                        {"MOX_NATS_CREDS", creds}});
  }
};

// One conversation between two machines: the sender's id travels with the
// message, receipts come back through NATS (stored, then shown), and the
// reply names the message it answers.
TEST_F(Relay, IdsRepliesAndReceiptsCrossTheRelay) {
  make_perch(a_, "alice");
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);
  auto receipt = [&] {
    auto run = on(a_, {"sent", "alice", "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    return Json::parse(run.out)["messages"][0];
  };

  const auto ids = testing::ids_in(on(a_, {"send", "bob@b", "ready for review?", "--from", "alice"}).out);
  ASSERT_EQ(ids.size(), 1u);
  const auto question = ids[0];
  EXPECT_EQ(receipt()["state"], "queued");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);  // stored there; the receipt goes back
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  EXPECT_EQ(receipt()["state"], "stored");
  EXPECT_TRUE(receipt()["stored_at"].is_number());

  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["message_id"], question);
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);  // shown now: its receipt goes
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  EXPECT_EQ(receipt()["state"], "shown");
  EXPECT_EQ(receipt()["shown_by"], "recv");

  auto answered = on(b_, {"send", "alice@a", "yes, go ahead", "--from", "bob", "--reply-to", question});
  ASSERT_EQ(answered.code, 0) << answered.err;
  const auto answer = testing::ids_in(answered.out);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  auto back = recv(a_, "alice");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["message_id"], answer[0]);
  EXPECT_EQ(back[0]["reply_to"], question);
  EXPECT_EQ(back[0]["re"], "ready for review?");
  EXPECT_EQ(receipt()["state"], "answered");
  EXPECT_EQ(receipt()["answered_by"], "bob@b");
  auto thread = on(a_, {"thread", question});
  EXPECT_NE(thread.out.find("alice -> bob@b [id " + question + "]: ready for review?"), std::string::npos)
      << thread.out;
  EXPECT_NE(thread.out.find("bob@b -> alice [id " + answer[0]), std::string::npos) << thread.out;
}

TEST_F(Relay, MessageEachWayAndAReplyToTheShownSender) {
  make_perch(a_, "alice");
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);  // both on the roster

  auto sent = on(a_, {"send", "bob@b", "hi", "bob", "--from", "alice"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(testing::without_ids(sent.out), "queued for bob@b (handed to the relay)\n");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["from"], "alice@a");
  EXPECT_EQ(heard[0]["body"], "hi bob");

  // The reply goes to the sender exactly as it was shown.
  auto reply = on(b_, {"send", heard[0]["from"].get<std::string>(), "hello", "alice", "--from", "bob", "--json"});
  ASSERT_EQ(reply.code, 0) << reply.err;
  EXPECT_EQ(testing::without_ids(reply.out), R"({"target":"alice@a","status":"queued","queued":true})" "\n");
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  auto back = recv(a_, "alice");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["from"], "bob@b");
  EXPECT_EQ(back[0]["body"], "hello alice");
}

TEST_F(Relay, AMessageForAMissingPerchIsAnsweredToItsSender) {
  make_perch(a_, "alice");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  ASSERT_EQ(on(a_, {"send", "ghost@b", "are you there", "--from", "alice"}).code, 0);
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  EXPECT_FALSE(fs::exists(b_.home / "moxery" / "ghost"));
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  auto notice = recv(a_, "alice");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0]["from"], "mox@b");
  const auto body = notice[0]["body"].get<std::string>();
  EXPECT_NE(body.find("not delivered to ghost@b"), std::string::npos) << body;
  EXPECT_NE(body.find("are you there"), std::string::npos) << body;
}

// What only a forged publisher sends: a blank message, an invalid sender. The
// relay shows neither; a sender it can name hears why.
TEST_F(Relay, MessagesThatBreakTheRulesAreRefusedAndTheirSenderTold) {
  make_perch(a_, "alice");
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);
  auto connection = nats::Connection::connect({.url = server_->url()});
  ASSERT_TRUE(connection) << connection.error();
  const RemoteMessage forged[] = {
      {"m1", "bob", "alice", "a", " \n\t", false},
      {"m2", "bob", "al\x1bice", "a", "hello", false},
      {"m3", "bob", "", "a", " ", false},  // blank, and nobody to tell
  };
  for (const auto& message : forged) {
    ASSERT_TRUE(connection->publish(message_subject(kDefaultStream, "b", "a"), encode(message), message.message_id));
  }
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  EXPECT_EQ(recv(b_, "bob").size(), 0u);
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  auto notices = recv(a_, "alice");
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["from"], "mox@b");
  EXPECT_EQ(notices[0]["body"], "a message of yours was refused by machine b: blank message.");
}

// A machine that publishes on another's subject says nothing true of its
// sender: the message is refused, and nobody is answered. On its own subject
// a message keeps what its machine said of its sender.
TEST_F(Relay, AMessageIsShownOnlyWhenItCameOnItsMachinesSubject) {
  make_perch(b_, "bob");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto connection = nats::Connection::connect({.url = server_->url()});
  ASSERT_TRUE(connection) << connection.error();
  RemoteMessage vouched{"m1", "bob", "alice", "a", "from a, vouched for", false, true};
  RemoteMessage posing{"m2", "bob", "alice", "a", "from c, posing as a", false, true};
  ASSERT_TRUE(connection->publish(message_subject(kDefaultStream, "b", "a"), encode(vouched), vouched.message_id));
  ASSERT_TRUE(connection->publish(message_subject(kDefaultStream, "b", "c"), encode(posing), posing.message_id));
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(heard[0]["body"], "from a, vouched for");
  EXPECT_EQ(heard[0]["sender_verified"], true);
}

// A sender whose process holds its perch is verified on its machine, and so
// on the other; one that is only named is not.
TEST_F(Relay, WhetherTheSenderWasVerifiedTravelsWithTheMessage) {
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);
  ASSERT_EQ(on(a_, {"join", "alice", "--pid", std::to_string(platform::current_process_id())}).code, 0);
  ASSERT_EQ(on(a_, {"send", "bob@b", "it is me", "--from", "alice"}).code, 0);
  ASSERT_EQ(on(a_, {"send", "bob@b", "so they say", "--from", "mallory"}).code, 0);
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 2u) << heard.dump();
  EXPECT_EQ(heard[0]["sender_verified"], true);
  EXPECT_EQ(heard[1]["sender_verified"], false);
}

// '*@*' reaches every online perch here and on every machine on the roster.
TEST_F(Relay, ABroadcastToEveryMachine) {
  make_perch(a_, "alice");
  auto bob = start_on(b_, {"listen", "bob", "--json", "--count", "1"});
  auto carol = start_on(b_, {"listen", "carol", "--json", "--count", "1"});
  ASSERT_TRUE(eventually([&] { return on(b_, {"list", "--online", "--json"}).out.find("carol") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return on(b_, {"list", "--online", "--json"}).out.find("bob") != std::string::npos; }));
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);

  auto sent = on(a_, {"send", "*@*", "all", "hands", "--from", "alice", "--json"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(testing::without_ids(sent.out), R"({"target":"*","results":[{"target":"*@b","status":"queued","queued":true}]})" "\n");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  for (auto* listener : {&bob, &carol}) {
    auto heard = listener->drain_and_wait();
    ASSERT_TRUE(heard);
    EXPECT_NE(heard->out.find(R"("from":"alice@a","body":"all hands")"), std::string::npos) << heard->out;
  }
}

// A machine that no relay serves would keep the message unseen: the send
// fails and names the machines there are, unless asked to queue anyway.
TEST_F(Relay, AMachineThatNoRelayServesIsRefusedUnlessQueuedAnyway) {
  make_perch(a_, "alice");
  make_perch(b_, "bob");
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);  // a is on the roster, b is not
  auto refused = on(a_, {"send", "bob@b", "hi", "--from", "alice"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("not sent: no relay serves machine b (machines with a relay: a)"), std::string::npos)
      << refused.err;
  auto queued = on(a_, {"send", "bob@b", "later", "--from", "alice", "--queue-anyway"});
  ASSERT_EQ(queued.code, 0) << queued.err;

  // The MCP send likewise: refused, then queued when asked to.
  auto call = [](int id, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "send"}, {"arguments", arguments}}}}.dump() + "\n";
  };
  auto answers = on(a_, {"mcp", "--id", "alice"},
                    call(1, {{"target", "bob@b"}, {"message", "via mcp"}}) +
                        call(2, {{"target", "bob@b"}, {"message", "via mcp"}, {"queue_anyway", true}}));
  EXPECT_NE(answers.out.find("no relay serves machine b"), std::string::npos) << answers.out;
  EXPECT_NE(answers.out.find(R"("status":"queued")"), std::string::npos) << answers.out;

  // Until b's relay runs, the doctor says what waits for it.
  auto report = Json::parse(on(a_, {"doctor", "--json"}).out);
  auto relay = std::ranges::find_if(report["checks"], [](const Json& c) { return c["name"] == "relay"; });
  ASSERT_NE(relay, report["checks"].end()) << report.dump();
  EXPECT_EQ((*relay)["status"], "warn");
  EXPECT_NE((*relay)["detail"].get<std::string>().find("2 messages wait for machines that no relay serves: b (2)"),
            std::string::npos)
      << relay->dump();

  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["body"], "later");
  EXPECT_EQ(heard[1]["body"], "via mcp");
}

TEST_F(Relay, RosterShowsBothMachinesAndDropsOneWhoseRelayDied) {
  auto alice = start_on(a_, {"listen", "alice"});
  auto bob = start_on(b_, {"listen", "bob", "--json", "--count", "1"});
  auto relay_a = start_on(a_, {"relay", "--roster-ttl", "2"});
  auto relay_b = start_on(b_, {"relay", "--roster-ttl", "2"});

  for (const auto* m : {&a_, &b_}) {
    EXPECT_TRUE(eventually([&] {
      auto machines = roster(*m);
      return lists(machines, "a", "alice") && lists(machines, "b", "bob");
    })) << "as seen from " << m->name;
  }

  // A listening perch on the other machine hears the message over TCP.
  ASSERT_EQ(on(a_, {"send", "bob@b", "over", "the", "wire", "--from", "alice"}).code, 0);
  auto heard = bob.drain_and_wait();
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->out.find(R"("from":"alice@a","body":"over the wire")"), std::string::npos) << heard->out;

  // Killed, relay b cannot withdraw its entry: the TTL takes it away.
  stop(relay_b);
  EXPECT_TRUE(eventually([&] { return !lists(roster(a_), "b", "bob") && lists(roster(a_), "a", "alice"); }, 30s));
  stop(relay_a);
  stop(alice);
}

TEST_F(Relay, DoctorChecksTheRelayOnlyWhenOneIsConfigured) {
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  auto report = Json::parse(on(a_, {"doctor", "--json"}).out);
  auto relay = std::ranges::find_if(report["checks"], [](const Json& c) { return c["name"] == "relay"; });
  ASSERT_NE(relay, report["checks"].end()) << report.dump();
  EXPECT_NE((*relay)["detail"].get<std::string>().find("0 waiting"), std::string::npos) << relay->dump();

  EnvGuard no_relay("MOX_NATS_URL", std::nullopt);
  EnvGuard home("JARN_HOME", path_to_text(a_.home));
  auto plain = Json::parse(testing::run_mox({"doctor", "--json"}).out);
  for (const auto& check : plain["checks"]) EXPECT_NE(check["name"], "relay");
}

// The permissions of one machine's user, as the README gives them: it
// publishes only as itself, reads only its own messages through its own
// consumer, writes only its own roster entry, and hears only the answers
// sent to its own inbox prefix.
std::string machine_user(std::string_view machine, std::string_view password) {
  const std::string m(machine);
  const std::vector<std::string> publish = {
      "mox.mox.msg.*." + m,
      "$JS.API.STREAM.INFO.mox",
      "$JS.API.STREAM.CREATE.mox",
      "$JS.API.CONSUMER.INFO.mox.relay-" + m,
      "$JS.API.CONSUMER.CREATE.mox.relay-" + m + ".mox.mox.msg." + m + ".*",
      "$JS.API.CONSUMER.MSG.NEXT.mox.relay-" + m,
      "$JS.ACK.mox.relay-" + m + ".>",
      "$JS.API.STREAM.INFO.KV_mox-roster",
      "$JS.API.STREAM.CREATE.KV_mox-roster",
      "$KV.mox-roster." + m,
      "$JS.API.CONSUMER.CREATE.KV_mox-roster",
      "$JS.API.CONSUMER.CREATE.KV_mox-roster.>",
      "$JS.API.CONSUMER.DELETE.KV_mox-roster.>",
      "$JS.API.DIRECT.GET.KV_mox-roster.>",
      "$JS.API.STREAM.MSG.GET.KV_mox-roster",
      "$JS.FC.KV_mox-roster.>",
      "$JS.API.STREAM.NAMES",
  };
  std::string allowed;
  for (const auto& subject : publish) allowed += (allowed.empty() ? "\"" : ", \"") + subject + "\"";
  return "    { user: \"" + m + "\", password: \"" + std::string(password) + "\", permissions: {\n" +
         "        publish: { allow: [" + allowed + "] },\n" +
         "        subscribe: { allow: [\"_INBOX_" + m + ".>\"] } } }\n";
}

// A client that speaks NATS's own protocol, as a hostile user of another
// machine would, bound by nothing but the server's permissions.
class RawNats {
 public:
  RawNats(std::uint16_t port, std::string_view user, std::string_view password) {
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    auto stream = platform::TcpStream::connect(*address, 2s);
    if (!stream) throw std::runtime_error(stream.error());
    stream_.emplace(std::move(*stream));
    send(R"(CONNECT {"verbose":false,"pedantic":false,"protocol":1,"user":")" + std::string(user) +
         R"(","pass":")" + std::string(password) + "\"}\r\n");
  }

  // Whether the server refused to let this user publish on `subject`.
  bool publish_refused(std::string_view subject) {
    return refused("PUB " + std::string(subject) + " _INBOX_a.x 2\r\nhi\r\n");
  }
  bool subscribe_refused(std::string_view subject) {
    return refused("SUB " + std::string(subject) + " " + std::to_string(++sid_) + "\r\n");
  }

 private:
  // Sends `command` and a PING, and reads up to the PONG.
  bool refused(const std::string& command) {
    send(command + "PING\r\n");
    bool violation = false;
    for (std::string line; (line = next_line()) != "PONG";) {
      violation = violation || line.starts_with("-ERR 'Permissions Violation");
    }
    return violation;
  }

  void send(const std::string& bytes) {
    if (!stream_->write_all(bytes)) throw std::runtime_error("the server closed the connection");
  }

  std::string next_line() {
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      auto ready = stream_->wait_readable(10s);
      auto got = ready && *ready ? stream_->read_some(chunk, sizeof chunk) : std::expected<std::size_t, std::string>(0);
      if (!got || *got == 0) throw std::runtime_error("no answer from the server");
      buffer_.append(chunk, *got);
    }
  }

  std::optional<platform::TcpStream> stream_;
  std::string buffer_;
  int sid_ = 0;
};

// Two machines whose server gives each its own user.
class GuardedRelay : public Relay {
 protected:
  void start_server() override {
    server_.emplace("authorization {\n  users = [\n" + machine_user("a", "secret-a") + machine_user("b", "secret-b") +
                    "  ]\n}\n");
    for (auto* m : {&a_, &b_}) {
      m->creds = m->home / "nats.creds";
      ASSERT_TRUE(write_file(m->creds, m->name + ":secret-" + m->name + "\n"));
    }
  }
};

TEST_F(GuardedRelay, MachinesWithTheirOwnUsersExchangeMessages) {
  make_perch(a_, "alice");
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);
  ASSERT_EQ(roster(a_).size(), 2u) << roster(a_).dump();  // the roster: each machine writes its own entry
  ASSERT_EQ(on(a_, {"send", "bob@b", "hi bob", "--from", "alice"}).code, 0);
  ASSERT_EQ(on(b_, {"send", "ghost@a", "anyone?", "--from", "bob"}).code, 0);
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  ASSERT_EQ(on(a_, {"relay", "--once"}).code, 0);
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);  // a's notice about ghost
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 2u) << heard.dump();
  EXPECT_EQ(heard[0]["body"], "hi bob");
  EXPECT_EQ(heard[1]["from"], "mox@a");
  auto report = Json::parse(on(a_, {"doctor", "--json"}).out);
  auto relay = std::ranges::find_if(report["checks"], [](const Json& c) { return c["name"] == "relay"; });
  ASSERT_NE(relay, report["checks"].end()) << report.dump();
  EXPECT_EQ((*relay)["status"], "pass") << relay->dump();

  // A wrong password is refused, and the error shows neither it nor the file.
  ASSERT_TRUE(write_file(a_.creds, "a:not-the-secret\n"));
  auto refused = on(a_, {"send", "bob@b", "hi", "--from", "alice"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.find("not-the-secret"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("secret-a"), std::string::npos) << refused.err;
}

// A machine that connects as another machine's user is refused by the
// server, and the error says so in the server's words, where the client
// alone would report a time-out.
TEST_F(GuardedRelay, ARefusalByTheServerSaysWhatItRefused) {
  make_perch(b_, "bob");
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  ASSERT_TRUE(write_file(a_.creds, "b:secret-b\n"));
  auto refused = on(a_, {"send", "bob@b", "hi", "--from", "alice"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the server refused this connection: Permissions Violation"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("secret-b"), std::string::npos) << refused.err;
}

TEST_F(GuardedRelay, AMachineCannotReadPublishAsOrPurgeAnother) {
  make_perch(b_, "bob");
  for (const auto* m : {&a_, &b_}) ASSERT_EQ(on(*m, {"relay", "--once"}).code, 0);
  ASSERT_EQ(on(a_, {"send", "bob@b", "for bob only", "--from", "alice"}).code, 0);

  RawNats a(server_->port(), "a", "secret-a");
  EXPECT_FALSE(a.publish_refused("mox.mox.msg.b.a")) << "a may publish as itself";
  for (const char* subject : {
           "mox.mox.msg.b.b",                                     // as b
           "mox.mox.msg.a.b",                                     // as b, to itself
           "$KV.mox-roster.b",                                    // b's roster entry
           "$JS.API.STREAM.PURGE.mox",                            // the stream
           "$JS.API.STREAM.DELETE.mox",
           "$JS.API.STREAM.UPDATE.mox",
           "$JS.API.STREAM.MSG.GET.mox",                          // any stored message
           "$JS.API.DIRECT.GET.mox",
           "$JS.API.STREAM.MSG.DELETE.mox",
           "$JS.API.CONSUMER.MSG.NEXT.mox.relay-b",               // b's queue
           "$JS.API.CONSUMER.DELETE.mox.relay-b",
           "$JS.API.CONSUMER.CREATE.mox.relay-a.mox.mox.msg.b.*",  // a consumer of b's messages
           "$JS.API.CONSUMER.CREATE.mox",
           "$JS.API.CONSUMER.DURABLE.CREATE.mox.relay-a",
           "$JS.ACK.mox.relay-b.1.1.1.1.1.0",
       }) {
    EXPECT_TRUE(a.publish_refused(subject)) << subject;
  }
  for (const char* subject : {"mox.mox.msg.b.*", "mox.>", "_INBOX_b.>", "_INBOX.>", "$JS.ACK.>"}) {
    EXPECT_TRUE(a.subscribe_refused(subject)) << subject;
  }

  // Through mox's own client, with a's credentials: the same.
  nats::Settings settings{.url = server_->url(), .user = nats::UserPassword{"a", "secret-a"}, .inbox_prefix = "_INBOX_a"};
  auto connection = nats::Connection::connect(settings);
  ASSERT_TRUE(connection) << connection.error();
  RemoteMessage forged{"m1", "bob", "carol", "b", "a forged reply", false, true};
  EXPECT_FALSE(connection->publish(message_subject(kDefaultStream, "b", "b"), encode(forged), forged.message_id));
  EXPECT_FALSE(connection->pull_consumer(kDefaultStream, messages_for(kDefaultStream, "b"), relay_consumer("b"), 30s));

  // b still gets its message, once.
  ASSERT_EQ(on(b_, {"relay", "--once"}).code, 0);
  auto heard = recv(b_, "bob");
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(heard[0]["body"], "for bob only");
}

// Not reachable: a remote send fails and nothing claims it was sent. Without
// a relay configured, ID@MACHINE is an ordinary (missing) local id; a local
// perch whose id holds '@' is found first either way.
class RemoteAddress : public testing::TempHome {
 protected:
  EnvGuard mox_{"MOX", std::nullopt};
  EnvGuard stream_{"MOX_NATS_STREAM", std::nullopt};
};

TEST_F(RemoteAddress, UnreachableServersFailTheSend) {
  if (!nats::available()) GTEST_SKIP() << nats::built_without_nats();
  EnvGuard url("MOX_NATS_URL", "nats://127.0.0.1:" + std::to_string(testing::free_loopback_port()));
  make_perch("alice");
  auto sent = testing::run_mox({"send", "bob@b", "hi", "--from", "alice"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_NE(sent.err.find("was not sent"), std::string::npos) << sent.err;
}

TEST_F(RemoteAddress, LocalPerchesComeFirstAndNoRelayMeansLocal) {
  make_perch("bob@b");
  for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>("nats://127.0.0.1:1")}) {
    EnvGuard relay("MOX_NATS_URL", url);
    auto sent = testing::run_mox({"send", "bob@b", "hi"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(testing::without_ids(sent.out), "queued for bob@b (offline)\n");
  }
  EnvGuard relay("MOX_NATS_URL", std::nullopt);
  auto missing = testing::run_mox({"send", "carol@b", "hi"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "mox send: no perch named carol@b\n");
}

// A build without the NATS client (the Windows cross build, a statically
// linked mox) says so, and why.
TEST_F(RemoteAddress, ARelayBuiltWithoutNatsSaysSo) {
  if (nats::available()) GTEST_SKIP() << "this build has the NATS client";
  EnvGuard url("MOX_NATS_URL", "nats://127.0.0.1:4222");
  auto run = testing::run_mox({"relay", "--once"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("built without NATS"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(nats::built_without_nats()), std::string::npos) << run.err;
}

}  // namespace
}  // namespace mox
