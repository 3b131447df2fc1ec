#include "mcp/server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "base/bounded_read.hpp"
#include "commands/outcomes_json.hpp"
#include "mcp/tools.hpp"

namespace mox {
namespace {

using Json = nlohmann::ordered_json;

// The error codes of JSON-RPC 2.0.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

constexpr std::string_view kInstructions =
    "mox passes short text messages between the AI coding agents on this machine. Every agent "
    "has a perch, named by its id: `whoami` tells yours (this server holds it while it runs), "
    "`list` shows the others, `send` delivers a message to one of them or, with target \"*\", to "
    "all, and `inbox` takes the messages waiting for you; give it wait_seconds to wait for the "
    "next one rather than calling it again and again. `doctor` checks the installation.";

struct RpcError {
  int code;
  std::string message;
};

// What a method answers: its result, or a JSON-RPC error.
using Answer = std::expected<Json, RpcError>;

Json error_response(const Json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json result_response(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::unexpected<RpcError> invalid_params(std::string message) {
  return std::unexpected(RpcError{kInvalidParams, "Invalid params: " + std::move(message)});
}

// The member `key` of object `params`, or nullptr when params or the member is absent.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The version the client asked for when the server speaks it, else the
// newest: the client then decides whether it can go on with that one.
std::string_view negotiate_version(std::string_view requested) {
  for (auto version : kMcpProtocolVersions) {
    if (version == requested) return version;
  }
  return kMcpProtocolVersions[0];
}

Answer initialize(const Json& params) {
  const Json* requested = member(params, "protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return invalid_params("initialize needs \"protocolVersion\" (a string)");
  }
  return Json{{"protocolVersion", negotiate_version(requested->get_ref<const std::string&>())},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "mox"}, {"version", MOX_VERSION}}},
              {"instructions", kInstructions}};
}

Answer list_tools(const Json& params) {
  // Every tool fits on one page, so no cursor this server hands out exists.
  if (member(params, "cursor") != nullptr) return invalid_params("unknown cursor");
  return Json{{"tools", mcp_tool_list()}};
}

Answer call_tool(const Json& params, const Home& home, const McpOptions& options) {
  const Json* name = member(params, "name");
  if (name == nullptr || !name->is_string()) return invalid_params("tools/call needs \"name\" (a string)");
  const Json* arguments = member(params, "arguments");
  auto result = call_mcp_tool(name->get_ref<const std::string&>(), arguments ? *arguments : Json(nullptr),
                              home, options);
  if (!result) return invalid_params(std::move(result.error()));
  return std::move(*result);
}

Answer dispatch(std::string_view method, const Json& params, const Home& home, const McpOptions& options) {
  if (params.is_array()) return invalid_params("params must be an object");
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return list_tools(params);
  if (method == "tools/call") return call_tool(params, home, options);
  return std::unexpected(RpcError{kMethodNotFound, "Method not found: " + std::string(method)});
}

Answer dispatch_guarded(std::string_view method, const Json& params, const Home& home, const McpOptions& options) {
  try {
    return dispatch(method, params, home, options);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, std::string("Internal error: ") + e.what()});
  }
}

// One message of a line (or of a batch). Notifications and responses get no answer.
std::optional<Json> handle_message(const Json& message, const Home& home, const McpOptions& options) {
  if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request: not an object");
  auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of the server's; as it sends none, there is
    // nothing to match it with, and answering a response is never done.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_response(nullptr, kInvalidRequest, "Invalid Request: no method");
  }
  auto id = message.find("id");
  bool is_request = id != message.end();
  if (is_request && !id->is_string() && !id->is_number()) {
    return error_response(nullptr, kInvalidRequest, "Invalid Request: id must be a string or a number");
  }
  const Json reply_id = is_request ? *id : Json(nullptr);
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return error_response(reply_id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (!method->is_string()) {
    return error_response(reply_id, kInvalidRequest, "Invalid Request: method must be a string");
  }
  static const Json kNoParams;
  auto params_it = message.find("params");
  const Json& params = params_it == message.end() ? kNoParams : *params_it;
  if (!params.is_null() && !params.is_object() && !params.is_array()) {
    return error_response(reply_id, kInvalidRequest, "Invalid Request: params must be an object or an array");
  }
  // Notifications (initialized, cancelled, progress, ...) change nothing here.
  if (!is_request) return std::nullopt;
  auto answer = dispatch_guarded(method->get_ref<const std::string&>(), params, home, options);
  if (!answer) return error_response(reply_id, answer.error().code, std::move(answer.error().message));
  return result_response(reply_id, std::move(*answer));
}

std::optional<Json> handle_batch(const Json& batch, const Home& home, const McpOptions& options) {
  if (batch.empty()) return error_response(nullptr, kInvalidRequest, "Invalid Request: empty batch");
  Json answers = Json::array();
  for (const auto& message : batch) {
    if (auto answer = handle_message(message, home, options)) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

// The parser's description without its "[json.exception.*] " tag.
std::string parser_reason(const Json::exception& e) {
  std::string_view what = e.what();
  auto tag_end = what.find("] ");
  return std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
}

std::optional<std::string> too_long_answer() {
  return dump_compact(error_response(nullptr, kInvalidRequest,
                                     "Invalid Request: the line is longer than 32 MiB, the most one message may take"));
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

std::optional<std::string> handle_mcp_line(std::string_view line, const Home& home, const McpOptions& options) {
  if (is_blank(line)) return std::nullopt;
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::exception& e) {
    // Syntax errors, invalid UTF-8 and numbers beyond a double's range alike.
    return dump_compact(error_response(nullptr, kParseError, "Parse error: " + parser_reason(e)));
  }
  auto answer = message.is_array() ? handle_batch(message, home, options) : handle_message(message, home, options);
  if (!answer) return std::nullopt;
  return dump_compact(*answer);
}

namespace {

// The lines of an input, read ahead on a thread of their own.
class InputLines {
 public:
  InputLines(std::istream& in, std::function<void()> on_end) : state_(std::make_shared<State>()) {
    reader_ = std::thread(read_all, state_, std::ref(in), std::move(on_end));
  }
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // A thread blocked in reading the input cannot be woken: it is left behind
  // (its input is the process's own). One that is not is joined.
  ~InputLines() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    const bool idle = state_->changed.wait_for(lock, kReaderWait, [&] { return !state_->reading; });
    lock.unlock();
    if (idle) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }

  struct Line {
    bool too_long;     // longer than kMaxMcpLineBytes, and skipped
    std::string text;  // empty for a line that is too long
  };

  // The next line; nullopt once the input has ended and every line is taken.
  std::optional<Line> next() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->lines.empty() || state_->ended; });
    if (state_->lines.empty()) return std::nullopt;
    auto line = std::move(state_->lines.front());
    state_->lines.pop_front();
    state_->bytes -= line.text.size();
    state_->changed.notify_all();
    return line;
  }

  std::function<bool()> ended() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->ended;
    };
  }

 private:
  // Lines read ahead are held to a few and, together, to one line's bound.
  static constexpr std::size_t kReadAhead = 16;
  static constexpr auto kReaderWait = std::chrono::milliseconds(100);

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Line> lines;
    std::size_t bytes = 0;  // of the lines' text
    bool reading = false;  // inside a read of the input
    bool ended = false;    // the input has ended
    bool closing = false;  // nobody takes lines any more
  };

  // Holds the state and the callback itself: it may outlive the object.
  static void read_all(const std::shared_ptr<State>& state, std::istream& in, const std::function<void()>& on_end) {
    std::string line;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] {
          return state->closing || state->lines.empty() ||
                 (state->lines.size() < kReadAhead && state->bytes < kMaxMcpLineBytes);
        });
        if (state->closing) break;
        state->reading = true;
      }
      const auto read = read_line_at_most(in, line, kMaxMcpLineBytes);
      std::lock_guard lock(state->mutex);
      state->reading = false;
      state->changed.notify_all();
      if (read == LineRead::End) break;
      state->bytes += line.size();
      state->lines.push_back({read == LineRead::TooLong, std::move(line)});
    }
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->changed.notify_all();
    }
    if (on_end) on_end();
  }

  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace

void serve_mcp(std::istream& in, std::ostream& out, const Home& home, const McpOptions& options) {
  std::vector<InboxTake> takes;
  McpOptions serving = options;
  serving.held_takes = &takes;
  InputLines lines(in, options.on_input_end);
  serving.input_ended = lines.ended();
  while (auto line = lines.next()) {
    auto answer = line->too_long ? too_long_answer() : handle_mcp_line(line->text, home, serving);
    if (answer) {
      out << *answer << '\n';
      out.flush();
    }
    const bool written = static_cast<bool>(out);
    // A take that cannot be committed stays pending and is shown again.
    if (written) {
      for (auto& take : takes) (void)take.commit(kShownByMcp);
    }
    takes.clear();
    if (!written) return;
  }
}

}  // namespace mox
