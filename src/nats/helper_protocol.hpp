// What a statically linked mox and its NATS helper, mox-nats, say to each
// other over the helper's standard input and output.
//
// One JSON object per line each way, strictly in turn: a request, then its
// answer. A request names its operation in "op" and its arguments in fields
// of their own; an answer is {"ok": true, ...results} or {"error": TEXT}.
// The first request is "connect", which carries the protocol version and
// every setting, the password included: secrets travel only on this pipe,
// never on the helper's command line or in its environment. Handles on the
// helper's side (a pull consumer, a key-value bucket, a delivery) are small
// numbers that the helper hands out and the requests name.
//
// Payloads and key-value values are bytes that another machine chose, not
// always text, so they travel in base64; every other field is text, and
// bytes that are not UTF-8 in it (a subject, a key from the server) arrive
// replaced by U+FFFD, which no valid name contains.
//
// Both sides read strictly: a line longer than kMaxLine, a field missing or of
// another type, an operation or handle not known, are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mox::nats::helper {

using Json = nlohmann::json;

// Raised whenever either side changes what it sends or expects.
constexpr int kProtocol = 1;

// The helper's file name, without the system's extension for programs.
constexpr std::string_view kProgram = "mox-nats";

// The largest payload a NATS server can be configured to carry.
constexpr std::size_t kMaxPayload = 64u << 20;
// A line holds at most one payload in base64, with room for the rest.
constexpr std::size_t kMaxLine = kMaxPayload / 3 * 4 + (64u << 10);

std::string to_base64(std::string_view bytes);
// nullopt for text that is not canonical, padded base64.
std::optional<std::string> from_base64(std::string_view text);

// One message as a line: compact JSON and a line break, with bytes that are
// not UTF-8 replaced.
std::string to_line(const Json& message);

// The fields of a received message, each nullopt when missing or of
// another type. Numbers are unsigned integers only.
std::optional<std::string> text_field(const Json& message, std::string_view name);
std::optional<std::uint64_t> number_field(const Json& message, std::string_view name);
std::optional<bool> flag_field(const Json& message, std::string_view name);
// A base64 field, decoded.
std::optional<std::string> bytes_field(const Json& message, std::string_view name);

}  // namespace mox::nats::helper
