// Child processes with piped output.
#pragma once

#include <chrono>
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
// error on pipes, its standard input a pipe or the null device. The child and
// every process it starts form a tree that can be ended as one (a process
// group of its own on POSIX, a job object on Windows), so that a child that is
// only a launcher for the real program cannot leave that program running.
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

  // Whether write_input() ends the child's input: a host that keeps its
  // pipe open while it waits for answers writes with KeepOpen, and ends it
  // later with a Close (of no more bytes, perhaps).
  enum class InputEnd { Close, KeepOpen };

  // Writes all of `bytes` to the child's standard input, ignoring write
  // errors, then closes it unless `end` is KeepOpen, so that the child sees
  // the end of its input.
  void write_input(std::string_view bytes, InputEnd end = InputEnd::Close);

  std::uint32_t pid() const;

  // For a child that answers requests on its standard output: appends what
  // it has written there since the last read to `into`, waiting at most
  // `wait` for the first byte of it. Its standard error is read and dropped
  // meanwhile, so that it cannot stall on a full pipe. False once its
  // output has ended (it closed it, or ended); true otherwise, with nothing
  // appended when the wait ran out. The error is the system's.
  std::expected<bool, std::string> read_output(std::string& into, std::chrono::milliseconds wait);

  // Reads both output pipes to their ends at the same time, then waits for
  // the child to end. The child's process id stays reserved until release()
  // or destruction, so terminate_process(pid()) cannot reach a stranger.
  // After terminate_tree() it stops reading the pipes (what was read is
  // kept) and only waits for the child itself, which has then been killed.
  std::expected<ChildExit, std::string> drain_and_wait();

  // Ends the child and every process it started and that is still in its
  // tree, at once, and makes drain_and_wait() stop waiting on the pipes,
  // which a process outside the tree may still hold. Safe to call from
  // another thread while drain_and_wait() runs, and after the child ended,
  // but not concurrently with release() or destruction.
  void terminate_tree();

  // Gives the process id back to the system (reaps the child / closes its
  // handle). A child not yet waited for is first ended with its whole tree.
  void release();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mox::platform
