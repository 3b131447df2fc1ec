// Which ancestor is the agent: the shells that only pass a command through.
#include <gtest/gtest.h>

#include "commands/perches/join.hpp"

namespace mox {
namespace {

TEST(IsPassingShell, SkipsShellsThatEndWithTheirCommand) {
  using Words = std::vector<std::string>;
  struct Case {
    Words command_line;
    Words parent;
    bool passing;
  };
  const Words agent = {"node", "/usr/lib/claude/cli.js"};
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "mox join a"}, agent, true},
      {{"/usr/bin/bash", "-lc", "mox join a"}, agent, true},
      {{"-bash", "--login", "-c", "eval $(mox join a)"}, agent, true},
      {{"zsh", "-c", "x"}, agent, true},
      {{"C:\\Windows\\System32\\cmd.exe", "/C", "mox join a"}, agent, true},
      {{"pwsh.EXE", "-NoProfile", "-Command", "mox join a"}, agent, true},
      {{"bash"}, {"bash"}, true},  // a subshell, a copy of its parent
      {{"bash"}, {"sshd: me@pts/0"}, false},  // an interactive shell: the agent is its user
      {{"bash", "run-agent.sh"}, agent, false},  // a script that runs on
      {{"cmd.exe", "/k"}, agent, false},
      {{"powershell", "-File", "x.ps1"}, agent, false},
      {agent, agent, false},  // not a shell
      {{}, agent, false},     // nothing known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_passing_shell(c.command_line, c.parent), c.passing)
        << (c.command_line.empty() ? std::string("(empty)") : c.command_line.front());
  }
}

}  // namespace
}  // namespace mox
