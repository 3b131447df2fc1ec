// Benchmarks: each operation (`Op/...`) beside its floor (`Floor/...`), the
// bare SQLite, file and socket calls that the operation cannot avoid.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/socket_address.hpp"
#include "commands/ambient.hpp"
#include "stores/ambient.hpp"
#include "commands/doctor/doctor.hpp"
#include "commands/messaging/broadcast.hpp"
#include "commands/perches/list.hpp"
#include "commands/outcomes.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "stores/home.hpp"
#include "stores/perch_record.hpp"
#include "stores/registry.hpp"
#include "stores/spool.hpp"
#include "stores/wire.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecord =
    R"({"mox_id":"m","started":"2026-12-17T00:00:00Z","mode":"d","pid":4242,"session_id":"x",)"
    R"("state":"listener","parent_pid":1,"cwd":"/work","project_history":["a","b"]})";

// A throw-away home that JARN_HOME points at while it lives.
class BenchHome {
 public:
  BenchHome() : dir_(fs::temp_directory_path() / ("mox-bench-" + std::to_string(counter_++))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "moxery");
    mox::platform::set_env("JARN_HOME", mox::path_to_text(dir_));
  }
  ~BenchHome() { fs::remove_all(dir_); }

  fs::path moxery() const { return dir_ / "moxery"; }

  // n perches, each with a record, a ready marker and a spool.
  void add_perches(int n) {
    for (int i = 0; i < n; ++i) {
      auto id = "perch-" + std::to_string(i);
      fs::create_directories(moxery() / id);
      std::ofstream(moxery() / id / "info.json") << kRecord;
      std::ofstream(moxery() / id / "ready");
      (void)mox::count_pending(id, moxery());
    }
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

sqlite3* bare_open(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.string().c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return db;
}

void bare_step(sqlite3* db, const char* sql, bool bind_insert) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (bind_insert) {
    sqlite3_bind_text(stmt, 1, "a", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "hello", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, 1);
    sqlite3_bind_int64(stmt, 4, 0);
  } else {
    sqlite3_bind_int64(stmt, 1, 1);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
}

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

void Op_enqueue_message(benchmark::State& state) {
  BenchHome home;
  home.add_perches(1);
  for (auto _ : state) benchmark::DoNotOptimize(mox::enqueue_message("perch-0", "a", "hello", home.moxery()));
}

void Floor_enqueue_message(benchmark::State& state) {
  BenchHome home;
  home.add_perches(1);
  auto file = home.moxery() / "perch-0" / "spool.db";
  for (auto _ : state) {
    sqlite3* db = bare_open(file);
    bare_step(db, kInsert, true);
    sqlite3_close_v2(db);
  }
}

void Op_count_pending(benchmark::State& state) {
  BenchHome home;
  home.add_perches(1);
  for (auto _ : state) benchmark::DoNotOptimize(mox::count_pending("perch-0", home.moxery()));
}

void Floor_count_pending(benchmark::State& state) {
  BenchHome home;
  home.add_perches(1);
  auto file = home.moxery() / "perch-0" / "spool.db";
  for (auto _ : state) {
    sqlite3* db = bare_open(file);
    bare_step(db, kCount, false);
    sqlite3_close_v2(db);
  }
}

void Op_list(benchmark::State& state) {
  BenchHome home;
  home.add_perches(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mox::list(false, false, false));
}

// The same file tests, record reads and spool counts that list makes, in a bare loop.
void Floor_list(benchmark::State& state) {
  BenchHome home;
  home.add_perches(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& entry : fs::directory_iterator(home.moxery())) {
      std::error_code ec;
      if (!fs::exists(entry.path() / "ready", ec)) continue;
      std::ifstream in(entry.path() / "info.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      sqlite3* db = bare_open(entry.path() / "spool.db");
      bare_step(db, kCount, false);
      sqlite3_close_v2(db);
      found += text.size();
    }
    benchmark::DoNotOptimize(found);
  }
}

void Op_doctor(benchmark::State& state) {
  BenchHome home;
  home.add_perches(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mox::doctor(false));
}

// A loopback listener that takes connections and reads them to their end.
class Sink {
 public:
  Sink() : listener_(*mox::platform::TcpListener::bind(*mox::parse_socket_address("127.0.0.1:0"), 128)) {
    address_ = mox::to_text(listener_.local_address());
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        auto stream = listener_.accept_for(std::chrono::milliseconds(50));
        if (!stream) continue;
        while (true) {
          auto n = stream->read_some(buffer, sizeof buffer);
          if (!n || *n == 0) break;
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return address_; }

 private:
  mox::platform::TcpListener listener_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Op_deliver_over_tcp(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) benchmark::DoNotOptimize(mox::deliver_over_tcp(sink.address(), "a", "hello"));
}

void Floor_deliver_over_tcp(benchmark::State& state) {
  Sink sink;
  auto address = *mox::parse_socket_address(sink.address());
  const std::string wire = std::string("\0\0\0\x14", 4) + "__REPLY_TO__:a\nhello\n";
  for (auto _ : state) {
    auto stream = mox::platform::TcpStream::connect(address, std::chrono::seconds(2));
    benchmark::DoNotOptimize(stream->write_all(wire));
  }
}

void Op_parse_info_json(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mox::parse_info_json(kRecord));
}

void Op_to_json(benchmark::State& state) {
  mox::ListOutcome outcome;
  for (int i = 0; i < 10; ++i) {
    outcome.online.push_back({"perch-" + std::to_string(i), 3, "listener", true, false});
  }
  for (auto _ : state) benchmark::DoNotOptimize(mox::to_json(outcome));
}

// A pid that no process has: a child's, once it has ended and been reaped.
std::uint32_t ended_pid() {
  auto child = mox::platform::Child::start("true", {}, false);
  if (!child) return 0;
  const auto pid = child->pid();
  (void)child->drain_and_wait();
  return pid;
}

// `mox send '*'` to state.range(0) online perches, every tenth of them with
// the registry row of a listener that has died: its process has ended and
// nothing holds its loopback port. Each such row costs a refused connection
// and its removal; the rows are put back between iterations. The goal for
// 500 perches is well under 5 seconds.
void Op_broadcast(benchmark::State& state) {
  BenchHome home;
  mox::platform::unset_env("MOX");
  const int perches = static_cast<int>(state.range(0));
  home.add_perches(perches);
  std::string closed_port;
  {
    auto listener = mox::platform::TcpListener::bind(*mox::parse_socket_address("127.0.0.1:0"), 1);
    closed_port = mox::to_text(listener->local_address());
  }
  const auto dead = ended_pid();
  const auto resolved = mox::Home::resolve();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < perches; i += 10) {
      (void)mox::register_agent("perch-" + std::to_string(i), closed_port, dead, "s", home.moxery());
    }
    state.ResumeTiming();
    auto outcome = mox::broadcast(resolved, "", "hello, all of you");
    if (!mox::reached_everyone(outcome)) state.SkipWithError("a target was not reached");
  }
}

// A whole process as the agent host runs a hook: started, the hook input on
// its standard input, its output read to the end.
void run_process(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  const std::string input =
      R"({"session_id":"3f2a9c1b-77e0-4c1e-9d2b-0b8f6c1d2e3f","transcript_path":"/home/u/.claude/projects/p/t.jsonl",)"
      R"("cwd":"/work/project","permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"make test"},"tool_response":{"stdout":"ok","stderr":"","interrupted":false}})";
  for (auto _ : state) {
    auto child = mox::platform::Child::start(program, args, true);
    if (!child) {
      state.SkipWithError(("cannot start " + program + ": " + child.error()).c_str());
      return;
    }
    child->write_input(input);
    benchmark::DoNotOptimize(child->drain_and_wait());
  }
}

// `mox hook post-tool` with nothing pending, as it runs after every tool call
// of every agent; the goal is at most twice the floor's time.
void Op_hook_post_tool_idle(benchmark::State& state) {
  BenchHome home;
  mox::platform::unset_env("MOX");
  mox::platform::unset_env("CLAUDE_PROJECT_DIR");
  fs::create_directories(home.moxery() / "project");  // the perch of /work/project
  (void)mox::count_pending("project", home.moxery());
  run_process(state, MOX_PROGRAM, {"hook", "post-tool"});
}

// The cheapest process there is.
void Floor_hook_post_tool_idle(benchmark::State& state) { run_process(state, "true", {}); }

}  // namespace

BENCHMARK(Op_hook_post_tool_idle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Floor_hook_post_tool_idle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Op_broadcast)->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Op_enqueue_message);
BENCHMARK(Floor_enqueue_message);
BENCHMARK(Op_count_pending);
BENCHMARK(Floor_count_pending);
BENCHMARK(Op_list)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Floor_list)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Op_doctor)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Op_deliver_over_tcp);
BENCHMARK(Floor_deliver_over_tcp);
BENCHMARK(Op_parse_info_json);
BENCHMARK(Op_to_json);

BENCHMARK_MAIN();
