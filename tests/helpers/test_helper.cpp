// A stand-in child process for the tests, in portable C++ and the platform
// layer's console and environment (so that on Windows its arguments, its
// environment and its standard streams are UTF-8 bytes, unchanged).
//
// Run as mox_test_helper, it performs the action its arguments name:
//   sleep <ms>            sleeps, then exits 0
//   ignore-term <ms>      ignores SIGTERM, sleeps, then exits 0
//   exit <code>           exits with <code>
//   out <text>            writes <text> to standard output, exits 0
//   err <text>            writes <text> to standard error, exits 128
//   stdin                 copies standard input to standard output, exits 0
//   flood <bytes> [code]  writes <bytes> bytes to each of standard output and
//                         standard error in alternating chunks, exits [code]
//   args                  writes the arguments it was given, one per line
//   beat <file> <ms>      appends a byte to <file> every 20 ms for <ms>, exits 0
//   launch <action>       a launcher: runs this helper with <action> through
//                         the system's shell, waits for it, exits 0 or 1
//   frame <address> <from> <body>
//                         writes one framed message over TCP without looking
//                         at who listens, shuts down its side and writes
//                         "closed" when the listener then closed in order,
//                         else "reset"
//   listen-once <file> <ms>
//                         listens on 127.0.0.1 (the port written to <file>),
//                         takes one connection within <ms>, reads it until it
//                         ends or <ms> pass, and writes how many bytes came
// <text> may hold the escapes \n \r \t \\ and \xHH (any byte).
//
// Run under the name git (the copy in the fake-git directory), it takes its
// action from the environment variable MOX_FAKE_GIT instead: lines of the
// form "<prefix>|<action>", where <action> is one of the above. The first
// line whose <prefix> begins the arguments joined by single spaces (a
// leading "-C <dir>" left out) applies; with none, it fails with exit 1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/socket_address.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "stores/home.hpp"
#include "stores/wire.hpp"

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += next;
    }
  }
  return out;
}

void write_all(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

int flood(std::size_t bytes, int code) {
  const std::string chunk_out(4096, 'o');
  const std::string chunk_err(4096, 'e');
  for (std::size_t done = 0; done < bytes; done += chunk_out.size()) {
    auto size = std::min(chunk_out.size(), bytes - done);
    write_all(stdout, std::string_view(chunk_out).substr(0, size));
    write_all(stderr, std::string_view(chunk_err).substr(0, size));
  }
  return code;
}

int beat(const std::string& file, long ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    std::ofstream(mox::path_from_text(file), std::ios::app) << '.';
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// This helper under its own name, also when it runs as the fake git (which
// lies in a directory below it).
std::filesystem::path helper_itself() {
  auto self = mox::platform::current_executable();
  if (self.stem() != "git") return self;
  return self.parent_path().parent_path() / (std::filesystem::path("mox_test_helper") += self.extension());
}

// Like a launcher such as Git for Windows' cmd\git.exe: the program that does
// the work is a process of its own, which this one only waits for.
int launch(const std::string& action) {
  auto command = "\"" + mox::path_to_text(helper_itself()) + "\" " + action;
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

int listen_once(const std::string& port_file, std::chrono::milliseconds limit) {
  auto listener = mox::platform::TcpListener::bind(*mox::parse_socket_address("127.0.0.1:0"), 4);
  if (!listener) return 1;
  {
    std::FILE* file = std::fopen(port_file.c_str(), "w");
    if (file == nullptr) return 1;
    std::fprintf(file, "%u", static_cast<unsigned>(listener->local_address().port));
    std::fclose(file);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t total = 0;
  if (auto stream = listener->accept_for(limit)) {
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto ready = stream->wait_readable(std::max(left, std::chrono::milliseconds(0)));
      if (!ready || !*ready) break;
      auto got = stream->read_some(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      total += *got;
    }
  }
  write_all(stdout, std::to_string(total) + "\n");
  return 0;
}

std::string frame(const std::string& address, const std::string& from, const std::string& body) {
  auto target = mox::parse_socket_address(address);
  if (!target) return "bad address";
  auto stream = mox::platform::TcpStream::connect(*target, std::chrono::seconds(2));
  if (!stream || !mox::write_message(*stream, from, body) || !stream->shutdown_write()) return "reset";
  auto ready = stream->wait_readable(std::chrono::seconds(10));
  char byte;
  auto got = ready && *ready ? stream->read_some(&byte, 1) : std::unexpected(std::string("silent"));
  return got && *got == 0 ? "closed" : "reset";
}

// `words` is the action's name followed by its operands.
int perform(const std::vector<std::string>& words, const std::vector<std::string>& args) {
  auto operand = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string& action = words.empty() ? std::string() : words[0];
  if (action == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(operand(1))));
    return 0;
  }
  if (action == "ignore-term") {
    std::signal(SIGTERM, SIG_IGN);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(operand(1))));
    return 0;
  }
  if (action == "exit") return std::stoi(operand(1));
  if (action == "out") {
    write_all(stdout, unescape(operand(1)));
    return 0;
  }
  if (action == "err") {
    write_all(stderr, unescape(operand(1)));
    return 128;
  }
  if (action == "stdin") {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_all(stdout, input);
    return 0;
  }
  if (action == "flood") return flood(std::stoul(operand(1)), words.size() > 2 ? std::stoi(operand(2)) : 0);
  if (action == "beat") return beat(operand(1), std::stol(operand(2)));
  if (action == "launch") return launch(operand(1));
  if (action == "frame") {
    write_all(stdout, frame(operand(1), operand(2), operand(3)) + "\n");
    return 0;
  }
  if (action == "listen-once") return listen_once(operand(1), std::chrono::milliseconds(std::stol(operand(2))));
  if (action == "args") {
    for (const auto& arg : args) write_all(stdout, arg + "\n");
    return 0;
  }
  write_all(stderr, "test helper: unknown action '" + action + "'\n");
  return 2;
}

// An action line: its name, then, for out, err and launch, the rest of the
// line as one operand (so a text may hold blanks), or else the
// blank-separated operands.
std::vector<std::string> split_action(std::string_view line) {
  std::vector<std::string> words;
  auto blank = line.find(' ');
  words.emplace_back(line.substr(0, blank));
  if (blank == std::string_view::npos) return words;
  auto rest = line.substr(blank + 1);
  if (words[0] == "out" || words[0] == "err" || words[0] == "launch") {
    words.emplace_back(rest);
    return words;
  }
  while (!rest.empty()) {
    auto end = rest.find(' ');
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

int fake_git(const std::vector<std::string>& args) {
  std::size_t first = args.size() >= 2 && args[0] == "-C" ? 2 : 0;
  std::string key;
  for (std::size_t i = first; i < args.size(); ++i) key += (i == first ? "" : " ") + args[i];
  const std::string rules = mox::platform::get_env("MOX_FAKE_GIT").value_or("");
  std::string_view rest = rules;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    auto bar = line.find('|');
    if (bar != std::string_view::npos && std::string_view(key).starts_with(line.substr(0, bar))) {
      return perform(split_action(line.substr(bar + 1)), args);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  write_all(stderr, "fake git: no rule for '" + key + "'\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  mox::platform::prepare_standard_streams();
  std::vector<std::string> args = mox::platform::command_line_arguments(argc, argv);
  if (argc > 0 && std::filesystem::path(argv[0]).stem() == "git") return fake_git(args);
  return perform(args, args);
}
