// Child processes with piped output.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mox::platform {

struct ChildExit {
  int code;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// A child process started without a shell, its standard output and standard
// error on pipes, its standard input a pipe or the null device.
class Child {
 public:
  // Starts `program`, found by the system's search for a program name, with
  // `args`. No window, no working directory of its own, the same environment.
  // The error is the system's description of the failure.
  static std::expected<Child, std::string> start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 bool pipe_input);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Writes all of `bytes` to the child's standard input, ignoring write
  // errors, then closes it so the child sees the end of its input.
  void write_input(std::string_view bytes);

  std::uint32_t pid() const;

  // Reads both output pipes to their ends at the same time, then waits for
  // the child to end. The child's process id stays reserved until release()
  // or destruction, so terminate_process(pid()) cannot reach a stranger.
  std::expected<ChildExit, std::string> drain_and_wait();

  // Gives the process id back to the system (reaps the child / closes its handle).
  void release();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mox::platform
