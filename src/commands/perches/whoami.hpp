// Who the calling agent is, from the environment its host set up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "commands/outcomes.hpp"
#include "stores/home.hpp"
#include "stores/spool.hpp"

namespace mox {

// `mox_id` is the value of MOX; `is_live` says whether LIVE is set. The error
// text explains why there is no identity: MOX unset, empty or not Unicode.
std::expected<WhoamiOutcome, std::string> whoami();

// The caller's perch, by the one rule every command follows: the id it was
// given (an ID argument, --from, --id, a tool's argument), else MOX when set
// and not empty, else none. Whether none will do, and whether the id is
// valid, is the command's to say.
std::optional<std::string> caller_perch(const std::optional<std::string>& given);

// A perch held by the process `pid` or by one of its ancestors (the nearest
// first): the perch an agent host's session hook joined for the host, found
// from a process the host started (its MCP server), which the host gives no
// MOX. `holder` is the process that holds it.
struct HeldPerch {
  std::string id;
  std::uint32_t holder;
};
std::optional<HeldPerch> perch_held_above(const Home& home, std::uint32_t pid);

// How the sender `from` of a message this process sends is established:
// Verified when its perch's live owner is this process or one of its
// ancestors (an agent's own shell commands, its host's hooks and MCP server,
// a listener or MCP server holding the perch), else Claimed. No sender is
// Claimed too.
Sender sender_of(const Home& home, std::string_view from);

// Whether the home's user asks that only verified senders be sent for:
// MOX_VERIFIED_SENDERS=require.
bool verified_senders_required();

// Why a message from `from`, established as `sender`, must not be sent: it
// is only claimed and verified senders are required. Nothing when it may go.
std::optional<std::string> refuse_unverified(std::string_view from, Sender sender);

}  // namespace mox
