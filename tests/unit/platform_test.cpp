// The platform layer where the systems differ: environment names and
// values, file names that are not valid Unicode, the command line a child
// receives, and where a bare program name is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "stores/home.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using testing::EnvGuard;

TEST(Env, ValuesRoundTripAsUtf8AndAnEmptyValueIsPresent) {
  for (const std::string value : {"caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x90\xa6", "a=b;c", ""}) {
    EnvGuard set("MOX_TEST_PLATFORM_VALUE", value);
    auto read = platform::get_env("MOX_TEST_PLATFORM_VALUE");
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(*read, value);
  }
  EnvGuard unset("MOX_TEST_PLATFORM_VALUE", std::nullopt);
  auto read = platform::get_env("MOX_TEST_PLATFORM_VALUE");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::EnvError::NotPresent);
}

TEST(Env, NamesMatchAsTheSystemMatchesThem) {
  EnvGuard set("MOX_Test_Platform_Case", "v");
  auto other_case = platform::get_env("mox_test_platform_CASE");
  if (platform::is_windows()) {
    ASSERT_TRUE(other_case);
    EXPECT_EQ(*other_case, "v");
  } else {
    EXPECT_FALSE(other_case);
  }
}

TEST(Env, AValueThatIsNotUnicodeIsAnErrorOfItsOwn) {
  if (platform::is_windows()) GTEST_SKIP() << "a variable set from UTF-8 text is always valid UTF-16";
  EnvGuard set("MOX_TEST_PLATFORM_BYTES", "a\xff");
  auto read = platform::get_env("MOX_TEST_PLATFORM_BYTES");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::EnvError::NotUnicode);
  EXPECT_EQ(platform::describe(read.error()), "environment variable was not valid unicode");
}

TEST(Env, AValuePastTheBoundIsAnErrorOfItsOwn) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows holds at most 32,767 characters in a variable, below the bound";
  EnvGuard longest("MOX_TEST_PLATFORM_LONG", std::string(platform::kMaxEnvValueBytes, 'a'));
  EXPECT_EQ(platform::get_env("MOX_TEST_PLATFORM_LONG").value_or("").size(), platform::kMaxEnvValueBytes);
  EnvGuard longer("MOX_TEST_PLATFORM_LONGER", std::string(platform::kMaxEnvValueBytes + 1, 'a'));
  auto read = platform::get_env("MOX_TEST_PLATFORM_LONGER");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), platform::EnvError::TooLong);
  EXPECT_EQ(platform::describe(read.error()), "environment variable is longer than 64 KiB");
  EXPECT_EQ(platform::get_nonempty_env("MOX_TEST_PLATFORM_LONGER"), std::nullopt);
}

// A name the system can hold but Unicode cannot: an unpaired surrogate on
// Windows, a byte that starts no UTF-8 sequence elsewhere.
TEST(PathText, WhatCannotBeRepresentedBecomesTheReplacementCharacter) {
  auto name = platform::is_windows() ? fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})
                                     : fs::path(std::string("a\xff" "b"));
  EXPECT_EQ(platform::path_to_text(name), "a\xef\xbf\xbd" "b");
  auto trailing = platform::is_windows() ? fs::path(std::wstring{L'z', wchar_t(0xDC00)})
                                         : fs::path(std::string("z\xc3"));
  EXPECT_EQ(platform::path_to_text(trailing), "z\xef\xbf\xbd");
}

// The arguments the helper's "args" receives after that word, one per line.
std::vector<std::string> received_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> command{"args"};
  command.insert(command.end(), args.begin(), args.end());
  auto child = testing::start_helper(command);
  auto exit = child.drain_and_wait();
  EXPECT_TRUE(exit) << (exit ? "" : exit.error());
  std::vector<std::string> lines;
  if (!exit) return lines;
  std::string_view out = exit->out;
  if (out.starts_with("args\n")) out.remove_prefix(5);
  while (!out.empty()) {
    auto end = out.find('\n');
    lines.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return lines;
}

// On Windows a child gets one command line, which its runtime splits again;
// each of these would come back changed under careless quoting.
TEST(ChildArguments, ReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "plain",        "",          " ",           "two words",    "tab\there",     "quote\"inside",
      "\"",           "\"\"",      "a\\b",        "a\\\\b",       "trailing\\",    "dir with blank\\",
      "\\\"",         "\\\\\"",    "x\\\\\"y z",  "semi;colon",   "%PATH%",        "caret^&and|pipe<>",
      "caf\xc3\xa9",  "\xe4\xb8\x96\xe7\x95\x8c",  "-C",           "--x=\"y z\""};
  auto received = received_arguments(args);
  ASSERT_EQ(received.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(received[i], args[i]) << "argument " << i;
}

// A program lying in the current directory is not found by its bare name:
// running a tool inside an untrusted checkout must not run that checkout's
// "git".
TEST(ChildSearch, LeavesOutTheCurrentDirectory) {
  auto dir = testing::make_temp_dir("mox-search");
  auto name = "mox-planted" + path_to_text(testing::helper_program().extension());
  fs::copy_file(testing::helper_program(), dir / path_from_text(name));
  EnvGuard path("PATH", path_to_text(testing::fake_git_dir()));
  auto previous = fs::current_path();
  {
    fs::current_path(dir);
    auto child = platform::Child::start("mox-planted", {"exit", "0"}, false);
    fs::current_path(previous);
    EXPECT_FALSE(child) << "the program in the current directory was run";
  }  // a child that did start has ended here, before its file goes
  fs::remove_all(dir);
}

TEST(Process, TheCurrentProcessIsAliveAndZeroNeverIs) {
  EXPECT_TRUE(platform::is_process_alive(platform::current_process_id()));
  EXPECT_FALSE(platform::is_process_alive(0));
  platform::terminate_process(0);  // must not reach anything
  EXPECT_TRUE(fs::is_regular_file(platform::current_executable()));
}

// Both ends of a loopback connection of this process are this user's, over
// IPv4 and IPv6; a pair of ends that no socket has is nobody's we can vouch
// for (on Linux the kernel's diagnostics find no such socket and the tables
// are read, which list none either).
TEST(SocketOwner, OurOwnConnectionsAreOursAndEndsNoSocketHasAreNot) {
  using platform::SocketOwner;
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    auto listener = platform::TcpListener::bind(*parse_socket_address(text), 4);
    if (!listener && std::string_view(text).starts_with('[')) continue;  // no IPv6 here
    ASSERT_TRUE(listener.has_value()) << text << ": " << listener.error();
    auto client = platform::TcpStream::connect(listener->local_address(), std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto own = platform::connection_peer_owner(client->local_address(), client->peer_address());
    if (own == SocketOwner::Unknown) GTEST_SKIP() << "this system does not tell who owns a socket";
    EXPECT_EQ(own, SocketOwner::ThisUser) << text;
    EXPECT_EQ(platform::connection_peer_owner(server->local_address(), server->peer_address()), SocketOwner::ThisUser)
        << text;
    auto unused_end = client->local_address();
    unused_end.port = 1;
    EXPECT_NE(platform::connection_peer_owner(unused_end, client->peer_address()), SocketOwner::ThisUser) << text;
  }
}

}  // namespace
}  // namespace mox
