// The outcome records of the commands and their compact JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mox {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode { Single, All };

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
};

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
};

struct WhoamiOutcome {
  std::string mox_id;
  bool is_live;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count, warn_count, fail_count;
};

// One target of a broadcast: the outcome of the send to it, or the error
// that kept the message from reaching it or its spool.
struct BroadcastTarget {
  SendOutcome outcome;
  std::optional<std::string> error;
  std::string message_id = {};  // the id of this target's copy; empty when none went
};

// A message sent to every online perch but the sender's own, one entry per
// target in the order of `list`.
struct BroadcastOutcome {
  std::vector<BroadcastTarget> targets;
};

// The JSON strings of the enumerations ("no_perch", "single", ...).
std::string_view to_string(SendStatus);
std::string_view to_string(RingStatus);
std::string_view to_string(StopMode);

// Compact JSON: keys in declared order, no white space, non-ASCII written as
// raw UTF-8. Invalid UTF-8 in a text is written as U+FFFD, so writing cannot
// fail for any value; the error alternative is kept for callers' uniformity.
std::expected<std::string, std::string> to_json(const SendOutcome&);
std::expected<std::string, std::string> to_json(const RingOutcome&);
std::expected<std::string, std::string> to_json(const WhoamiOutcome&);
std::expected<std::string, std::string> to_json(const PerchInfo&);
std::expected<std::string, std::string> to_json(const ListOutcome&);
std::expected<std::string, std::string> to_json(const StopOutcome&);
std::expected<std::string, std::string> to_json(const DoctorCheck&);
std::expected<std::string, std::string> to_json(const DoctorOutcome&);
// {"target":"*","results":[<send record>, ...]}; a target the message did not
// reach has "status":"error" and an "error" text.
std::expected<std::string, std::string> to_json(const BroadcastOutcome&);

}  // namespace mox
