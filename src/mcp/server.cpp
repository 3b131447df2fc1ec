#include "mcp/server.hpp"

#include <algorithm>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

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

void serve_mcp(std::istream& in, std::ostream& out, const Home& home, const McpOptions& options) {
  std::vector<InboxTake> takes;
  McpOptions serving = options;
  serving.held_takes = &takes;
  std::string line;
  for (auto read = read_line_at_most(in, line, kMaxMcpLineBytes); read != LineRead::End;
       read = read_line_at_most(in, line, kMaxMcpLineBytes)) {
    auto answer = read == LineRead::Line ? handle_mcp_line(line, home, serving) : too_long_answer();
    if (answer) {
      out << *answer << '\n';
      out.flush();
    }
    const bool written = static_cast<bool>(out);
    // A take that cannot be committed stays pending and is shown again.
    if (written) {
      for (auto& take : takes) (void)take.commit();
    }
    takes.clear();
    if (!written) return;
  }
}

}  // namespace mox
