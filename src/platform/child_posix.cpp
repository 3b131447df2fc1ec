#include "platform/child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mox::platform {
namespace {

std::string describe_errno(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends are close-on-exec from the start, so a child that another thread
// spawns meanwhile cannot inherit them and hold a pipe open behind our back.
// The child's own ends lose the flag when posix_spawn dup2()s them into 0-2.
bool make_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// Writing into a pipe whose reader has already gone raises SIGPIPE, whose
// default action would end this whole program. The signal is blocked on this
// thread for the write, and one it raised is taken off before the mask is
// restored, so that only the EPIPE error remains.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (raised_ && sigismember(&pending, SIGPIPE)) {
      int signal = 0;
      sigwait(&pipe_, &signal);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool raised_ = false;
};

// One read from `fd` appended to `into`. False once the pipe is finished:
// at its end, or on an error other than an interruption.
bool read_chunk(int fd, std::string& into, int& error) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) error = errno;
  return false;
}

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // killed or dumped: the shells' convention
}

}  // namespace

// The child leads a process group of its own (id = its pid), which every
// process it starts joins unless it leaves on purpose; the group's id stays
// reserved while the child is unreaped.
struct Child::Impl {
  pid_t pid = -1;
  int input = -1;   // our end of the child's standard input, if piped
  int output = -1;  // our ends of its standard output and error
  int error = -1;
  int stop[2] = {-1, -1};  // written by terminate_tree() to end the draining
  bool waited = false;  // drain_and_wait saw the child end (not yet reaped)

  ~Impl() {
    close_fd(input);
    close_fd(output);
    close_fd(error);
    close_fd(stop[0]);
    close_fd(stop[1]);
  }

  void kill_group() const {
    if (pid > 1) ::kill(-pid, SIGKILL);  // never -1, which would mean every process
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() { release(); }

std::expected<Child, std::string> Child::start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool pipe_input) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int stop[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &stop[0], &stop[1]}) close_fd(*fd);
  };
  if ((pipe_input && !make_pipe(in)) || !make_pipe(out) || !make_pipe(err) || !make_pipe(stop)) {
    int error = errno;
    close_all();
    return std::unexpected(describe_errno(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // A new process group, made before the program runs, so that nothing it
  // starts can be outside the group.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return std::unexpected(describe_errno(rc));
  }

  // The child holds its own copies now; keeping ours open would stop us from
  // ever seeing the end of its output.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->input = in[1];
  impl->output = out[0];
  impl->error = err[0];
  impl->stop[0] = stop[0];
  impl->stop[1] = stop[1];
  return Child(std::move(impl));
}

void Child::write_input(std::string_view bytes, InputEnd end) {
  if (impl_->input < 0) return;
  {
    SigpipeBlocked blocked;
    while (!bytes.empty()) {
      ssize_t n = ::write(impl_->input, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno == EPIPE) blocked.note_broken_pipe();
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (end == InputEnd::Close) close_fd(impl_->input);
}

std::uint32_t Child::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

std::expected<bool, std::string> Child::read_output(std::string& into, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string dropped;
  int read_error = 0;
  while (impl_->output >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{impl_->output, POLLIN, 0}, {impl_->error, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(describe_errno(errno));
    if (ready == 0) return true;
    if (fds[1].revents != 0) {
      dropped.clear();
      if (!read_chunk(impl_->error, dropped, read_error)) close_fd(impl_->error);
    }
    if (fds[0].revents != 0) {
      const auto before = into.size();
      if (!read_chunk(impl_->output, into, read_error)) {
        close_fd(impl_->output);
        if (read_error != 0) return std::unexpected(describe_errno(read_error));
        return false;
      }
      if (into.size() > before) return true;
    }
  }
  return false;
}

std::expected<ChildExit, std::string> Child::drain_and_wait() {
  close_fd(impl_->input);  // a child waiting for more input would never end
  ChildExit result{0, {}, {}};
  int read_error = 0;
  while (impl_->output >= 0 || impl_->error >= 0) {
    pollfd fds[3] = {{impl_->output, POLLIN, 0}, {impl_->error, POLLIN, 0}, {impl_->stop[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      close_fd(impl_->output);
      close_fd(impl_->error);
      break;
    }
    if (fds[2].revents != 0) {  // terminated: a process that left the group may hold the pipes
      close_fd(impl_->output);
      close_fd(impl_->error);
      break;
    }
    // A negative descriptor is ignored by poll and reports no events.
    if (fds[0].revents != 0 && !read_chunk(impl_->output, result.out, read_error)) {
      close_fd(impl_->output);
    }
    if (fds[1].revents != 0 && !read_chunk(impl_->error, result.err, read_error)) {
      close_fd(impl_->error);
    }
  }

  // WNOWAIT leaves the child a zombie: its process id cannot be handed to a
  // new process until release() reaps it, so a late terminate_process() by
  // id still reaches only this child.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(describe_errno(errno));
  impl_->waited = true;
  if (read_error != 0) return std::unexpected(describe_errno(read_error));
  result.code = exit_code_of(info);
  return result;
}

void Child::terminate_tree() {
  impl_->kill_group();
  char byte = 0;
  while (::write(impl_->stop[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Child::release() {
  if (!impl_ || impl_->pid <= 0) return;
  // A child given up before it was waited for is ended first, so that
  // reaping it cannot block for as long as it cares to run.
  if (!impl_->waited) impl_->kill_group();
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->pid = -1;
  close_fd(impl_->input);
  close_fd(impl_->output);
  close_fd(impl_->error);
}

}  // namespace mox::platform
