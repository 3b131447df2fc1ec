#include "platform/child.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <windows.h>

#include "platform/process.hpp"
#include "platform/text_win32.hpp"

namespace mox::platform {

// Owns one kernel handle. It has a name outside this file because Child,
// which is visible everywhere, holds some.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { close(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void close() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

namespace {

std::string last_error_text() { return describe_system_error(GetLastError()); }

// The two ends of an anonymous pipe. Only the child's end may be inherited.
struct Pipe {
  Handle ours;
  Handle theirs;
};

enum class ChildEnd { Reads, Writes };

std::expected<Pipe, std::string> make_pipe(ChildEnd child_end) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, 0)) return std::unexpected(last_error_text());
  Pipe pipe;
  pipe.ours = Handle(child_end == ChildEnd::Reads ? write : read);
  pipe.theirs = Handle(child_end == ChildEnd::Reads ? read : write);
  if (!SetHandleInformation(pipe.ours.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(last_error_text());
  }
  return pipe;
}

std::expected<Handle, std::string> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return Handle(null);
}

// One argument in the form that CommandLineToArgvW and the C runtime's
// start-up code split back into exactly that argument: quoted when it is
// empty or holds blanks or quotes; inside the quotes a quote is escaped with
// a backslash, and every backslash that ends up before a quote is doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is split by simpler rules (up to the next quote, or the
// next blank outside quotes, without escapes): it is quoted when it holds a
// blank. A Windows file name cannot contain a quote.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
  std::wstring line;
  if (program.find_first_of(L" \t") != std::wstring_view::npos) {
    line.append(L"\"").append(program).append(L"\"");
  } else {
    line += program;
  }
  for (const auto& arg : args) {
    line += L' ';
    append_argument(line, to_wide(arg));
  }
  return line;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::wstring system_directory(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  UINT size = query(buffer, MAX_PATH);
  return size > 0 && size < MAX_PATH ? std::wstring(buffer, size) : std::wstring();
}

// Finds the executable a bare program name stands for: in the directory of
// this program, the system directory, the Windows directory, then each
// directory of PATH, with ".exe" added to a name without an extension. Unlike
// CreateProcess's own search, the current directory is not looked in, so
// that a git.exe lying in whatever directory the tool is run from is never
// run in place of the real one. A name with a directory part is used as it
// stands (with ".exe" added all the same).
std::optional<std::filesystem::path> find_program(const std::wstring& program) {
  std::filesystem::path name(program);
  if (!name.has_extension()) name += L".exe";
  if (name.has_parent_path()) return name;

  std::vector<std::wstring> dirs;
  dirs.push_back(current_executable().parent_path().native());
  dirs.push_back(system_directory(GetSystemDirectoryW));
  dirs.push_back(system_directory(GetWindowsDirectoryW));
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    // An entry may be quoted, for one with a semicolon in its name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    dirs.push_back(dir);
    start = end + 1;
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Starts the child, suspended, with exactly the three standard handles: the
// attribute list keeps it from inheriting any other inheritable handle that
// another thread of this process holds at the moment.
std::expected<PROCESS_INFORMATION, std::string> create_process(const std::filesystem::path& executable,
                                                               std::wstring line, HANDLE input,
                                                               HANDLE output, HANDLE error) {
  HANDLE inherited[3] = {input, output, error};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error_text());
  bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                          sizeof inherited, nullptr, nullptr);
  if (!listed) {
    auto error = last_error_text();
    DeleteProcThreadAttributeList(attributes);
    return std::unexpected(error);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &startup.StartupInfo, &info);
  auto failure = created ? std::string() : last_error_text();
  DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(failure);
  return info;
}

// Puts the suspended child into a new job before it runs its first
// instruction, so that every process it starts is in the job too, then lets
// it run.
std::expected<Handle, std::string> run_in_new_job(const PROCESS_INFORMATION& info) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job || !AssignProcessToJobObject(job.get(), info.hProcess) || ResumeThread(info.hThread) == DWORD(-1)) {
    return std::unexpected(last_error_text());
  }
  return job;
}

// How long the reads of a child's output may outlast the child while its
// job still holds processes, and how often the job is looked at meanwhile.
constexpr DWORD kOutlivingReads = 2000;
constexpr DWORD kOutlivingPoll = 50;

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
         info.ActiveProcesses == 0;
}

// Reads `pipe` to its end. A broken pipe is the end: the child has gone and
// with it the last writer; so is a read that terminate_tree() or
// drain_and_wait() cancelled.
std::expected<std::string, std::string> read_to_end(HANDLE pipe) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_OPERATION_ABORTED) return bytes;
      return std::unexpected(describe_system_error(error));
    }
    bytes.append(buffer, got);
  }
}

}  // namespace

// The child runs in a job of its own, which every process it starts joins;
// ending the job ends them all.
struct Child::Impl {
  Handle process;
  Handle job;
  Handle input;  // our end of the child's standard input, if piped
  Handle output;  // our ends of its standard output and error; open until
  Handle error;   // release(), so that terminate_tree() never names a closed handle
  bool waited = false;  // drain_and_wait saw the child end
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
  std::wstring wide_program = to_wide(program);
  auto executable = find_program(wide_program);
  if (!executable) return std::unexpected(describe_system_error(ERROR_FILE_NOT_FOUND));

  Pipe input;
  if (pipe_input) {
    auto pipe = make_pipe(ChildEnd::Reads);
    if (!pipe) return std::unexpected(pipe.error());
    input = std::move(*pipe);
  } else {
    auto null = open_null_device();
    if (!null) return std::unexpected(null.error());
    input.theirs = std::move(*null);
  }
  auto output = make_pipe(ChildEnd::Writes);
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe(ChildEnd::Writes);
  if (!error) return std::unexpected(error.error());

  auto info = create_process(*executable, command_line(wide_program, args), input.theirs.get(),
                             output->theirs.get(), error->theirs.get());
  if (!info) return std::unexpected(info.error());
  Handle process(info->hProcess);
  auto job = run_in_new_job(*info);
  if (!job) TerminateProcess(process.get(), 1);  // it never ran
  CloseHandle(info->hThread);
  if (!job) return std::unexpected(job.error());

  // The child's ends go out of scope here: holding them would keep us from
  // ever seeing the end of its output.
  auto impl = std::make_unique<Impl>();
  impl->process = std::move(process);
  impl->job = std::move(*job);
  impl->input = std::move(input.ours);
  impl->output = std::move(output->ours);
  impl->error = std::move(error->ours);
  return Child(std::move(impl));
}

void Child::write_input(std::string_view bytes, InputEnd end) {
  if (!impl_->input) return;
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(impl_->input.get(), bytes.data(), chunk, &written, nullptr) || written == 0) break;
    bytes.remove_prefix(written);
  }
  if (end == InputEnd::Close) impl_->input.close();
}

std::uint32_t Child::pid() const { return GetProcessId(impl_->process.get()); }

// Anonymous pipes cannot be waited on, so the pipes are looked at every few
// milliseconds until the wait runs out: what is there is read, without ever
// blocking on an empty pipe.
std::expected<bool, std::string> Child::read_output(std::string& into, std::chrono::milliseconds wait) {
  constexpr DWORD kPoll = 5;
  // The bytes waiting in `pipe`; nullopt once it is broken (its writer gone).
  auto waiting = [](HANDLE pipe) -> std::expected<std::optional<DWORD>, std::string> {
    DWORD available = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::optional<DWORD>(available);
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::optional<DWORD>();
    return std::unexpected(describe_system_error(error));
  };
  auto read_some = [](HANDLE pipe, DWORD size, std::string& to) -> std::expected<void, std::string> {
    const auto before = to.size();
    to.resize(before + size);
    DWORD got = 0;
    if (!ReadFile(pipe, to.data() + before, size, &got, nullptr)) return std::unexpected(last_error_text());
    to.resize(before + got);
    return {};
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A broken error pipe is left as it is: the handles stay open until
    // release().
    auto dropped_bytes = waiting(impl_->error.get());
    if (!dropped_bytes) return std::unexpected(dropped_bytes.error());
    if (*dropped_bytes && **dropped_bytes > 0) {
      std::string dropped;
      if (auto read = read_some(impl_->error.get(), **dropped_bytes, dropped); !read) {
        return std::unexpected(read.error());
      }
    }
    auto bytes = waiting(impl_->output.get());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return false;
    if (**bytes > 0) {
      if (auto read = read_some(impl_->output.get(), **bytes, into); !read) return std::unexpected(read.error());
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return true;
    Sleep(kPoll);
  }
}

// Standard error is read on a thread of its own while this one reads
// standard output, so a child that fills one pipe while we wait on the other
// never stalls. Our process handle stays open afterwards, which keeps the
// process id from being given to another process until release().
//
// Once the child has ended, its output ends when the last process it left in
// its job has ended too. A pipe end held outside the job would keep the reads
// waiting for good: Wine's console host, which can outlast a child ended just
// after it started, holds one. So a third thread, once the child has ended,
// cancels the reads still waiting when no process of the job is left, or
// after kOutlivingReads at the latest; read_to_end takes that as the end.
std::expected<ChildExit, std::string> Child::drain_and_wait() {
  impl_->input.close();  // a child waiting for more input would never end
  Handle reads_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!reads_done) return std::unexpected(last_error_text());
  auto cancel_outliving_reads = [&] {
    HANDLE ends[] = {reads_done.get(), impl_->process.get()};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    for (DWORD waited = 0; WaitForSingleObject(reads_done.get(), kOutlivingPoll) == WAIT_TIMEOUT;
         waited += kOutlivingPoll) {
      if (waited >= kOutlivingReads || job_is_empty(impl_->job.get())) {
        CancelIoEx(impl_->output.get(), nullptr);
        CancelIoEx(impl_->error.get(), nullptr);
      }
    }
  };
  std::expected<std::string, std::string> err;
  std::thread err_reader, watcher;
  try {
    watcher = std::thread(cancel_outliving_reads);
    err_reader = std::thread([&] { err = read_to_end(impl_->error.get()); });
  } catch (const std::system_error& e) {
    SetEvent(reads_done.get());
    if (watcher.joinable()) watcher.join();
    return std::unexpected(std::string("cannot start a thread to read the child's output: ") + e.what());
  }
  auto out = read_to_end(impl_->output.get());
  err_reader.join();
  SetEvent(reads_done.get());
  watcher.join();

  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error_text());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return std::unexpected(last_error_text());
  impl_->waited = true;
  if (!out) return std::unexpected(out.error());
  if (!err) return std::unexpected(err.error());
  return ChildExit{static_cast<int>(code), std::move(*out), std::move(*err)};
}

// Once the job is ended its processes hold no pipe ends any more, so the
// readers see a broken pipe. Cancelling their reads is for a pipe end that a
// process outside the job holds; a read started just after the cancel still
// waits for that process.
void Child::terminate_tree() {
  TerminateJobObject(impl_->job.get(), 1);
  CancelIoEx(impl_->output.get(), nullptr);
  CancelIoEx(impl_->error.get(), nullptr);
}

// A child given up before it was waited for is ended first, as elsewhere.
void Child::release() {
  if (!impl_ || !impl_->process) return;
  if (!impl_->waited) {
    TerminateJobObject(impl_->job.get(), 1);
    WaitForSingleObject(impl_->process.get(), INFINITE);
  }
  impl_->process.close();
  impl_->job.close();
  impl_->input.close();
  impl_->output.close();
  impl_->error.close();
}

}  // namespace mox::platform
