// What the mox command says about itself and about command lines it cannot
// take: help, version, and usage errors with exit status 2.
#include <gtest/gtest.h>

#include "fixtures/run_mox.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::run_mox;

class Usage : public testing::TempHome {};

TEST_F(Usage, EveryCommandHasHelpWithTheExitStatuses) {
  // The empty string stands for the bare program: it adds no argument, so that round runs `mox
  // --help`.
  for (const char* command : {"", "send", "recv", "listen", "whoami", "list", "stop", "doctor"}) {
    std::vector<std::string> args;
    if (*command != '\0') args.emplace_back(command);
    args.emplace_back("--help");
    auto run = run_mox(args);
    EXPECT_EQ(run.code, 0) << command;
    EXPECT_NE(run.out.find("Usage: mox"), std::string::npos) << command;
    EXPECT_NE(run.out.find("Exit status: 0"), std::string::npos) << command;
    EXPECT_EQ(run.err, "") << command;
  }
}

TEST_F(Usage, VersionIsOneLine) {
  auto run = run_mox({"--version"});
  EXPECT_EQ(run.code, 0);
  // The whole output is compared, so an extra line or a missing newline fails the test.
  EXPECT_EQ(run.out, std::string("mox ") + MOX_VERSION + "\n");
}

TEST_F(Usage, BadCommandLinesExitWithTwoAndOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  // Each complaint is a fragment looked up in standard error, not the full text, so wording around
  // it may change freely. It should name what is wrong: the missing argument, the stray word or
  // the refused option.
  const Case cases[] = {
      {{}, "subcommand is required"},
      {{"frob"}, "unknown command \"frob\""},
      {{"send"}, "TARGET is required"},
      {{"send", "alice"}, "MESSAGE is required"},
      {{"send", "alice", "hi", "--bogus"}, "--bogus"},
      {{"recv", "alice", "extra"}, "extra"},
      {{"listen"}, "ID is required"},
      {{"listen", "alice", "--address", "localhost:80"}, "not an IP address and port"},
      {{"listen", "alice", "--count", "many"}, "--count"},
      {{"listen", "alice", "--count", "-1"}, "--count"},
      {{"list", "extra"}, "extra"},
      {{"doctor", "--fix=maybe"}, "--fix"},
      {{"whoami", "me"}, "me"},
  };
  for (const auto& c : cases) {
    auto run = run_mox(c.args);
    // Labels a failure by the first argument only; front() on the empty command line would be
    // undefined, hence the placeholder.
    const auto line = c.args.empty() ? std::string("(none)") : c.args.front();
    EXPECT_EQ(run.code, 2) << line;
    EXPECT_EQ(run.out, "") << line;
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << line << ": " << run.err;
    // The first newline must also be the last character, which means exactly one line. Empty
    // output would make both sides npos and pass here; the complaint check above is what rules it
    // out.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << line << ": " << run.err;
  }
}

}  // namespace
}  // namespace mox
