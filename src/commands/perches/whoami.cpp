/*
 * Settles which perch the caller speaks for and how well that is proven. The environment supplies
 * a claimed id, while the process tree supplies the proof: a sender is verified when the perch's
 * holder is this process or one above it. refuse_unverified turns that result into an error text
 * when the environment demands it.
 */
#include "commands/perches/whoami.hpp"

#include <map>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/file_io.hpp"
#include "stores/perch_owner.hpp"
#include "stores/process_tree.hpp"

namespace mox {

std::expected<WhoamiOutcome, std::string> whoami() {
  auto id = platform::get_env("MOX");
  if (!id) return std::unexpected("MOX is not set: " + std::string(platform::describe(id.error())));
  // An empty MOX is present, but it names no perch, so it is no identity.
  if (id->empty()) return std::unexpected(std::string("MOX is set but empty"));
  // LIVE counts by its presence; its value is not looked at.
  return WhoamiOutcome{*id, platform::get_env("LIVE").has_value()};
}

std::optional<std::string> caller_perch(const std::optional<std::string>& given) {
  // A given id wins even when it is empty, so an empty argument does not fall back to MOX.
  if (given) return given;
  if (auto env = platform::get_env("MOX"); env && !env->empty()) return *env;
  return std::nullopt;
}

Sender sender_of(const Home& home, std::string_view from) {
  auto perch = from.empty() ? std::nullopt : home.perch(from);
  if (!perch) return Sender::Claimed;
  auto holder = perch_holder(*perch);
  const auto self = platform::current_process_id();
  return holder && (*holder == self || is_ancestor(*holder, self)) ? Sender::Verified : Sender::Claimed;
}

// The match is exact: unset, or any other spelling, leaves the requirement off.
bool verified_senders_required() { return platform::get_env("MOX_VERIFIED_SENDERS") == "require"; }

std::optional<std::string> refuse_unverified(std::string_view from, Sender sender) {
  if (sender == Sender::Verified || !verified_senders_required()) return std::nullopt;
  return "the sender \"" + std::string(from) + "\" is not verified (this process does not " +
         "hold that perch), and MOX_VERIFIED_SENDERS=require; nothing was sent";
}

std::optional<HeldPerch> perch_held_above(const Home& home, std::uint32_t pid) {
  auto dirs = list_subdirectories(home.moxery());
  if (!dirs) return std::nullopt;
  std::map<std::uint32_t, std::string> held;  // holder -> perch, the first found of each holder
  for (const auto& dir : *dirs) {
    const auto id = path_to_text(dir.filename());
    if (!is_valid_perch_id(id)) continue;
    if (auto holder = perch_holder(PerchPaths::in(dir))) held.emplace(*holder, id);
  }
  if (held.empty()) return std::nullopt;
  auto lineage = ancestors_of(pid);
  // ancestors_of leaves out `pid` itself, so it goes in front. With the chain 30, 20, 10 and
  // perches held by 20 and 10, the one of 20 is returned.
  lineage.insert(lineage.begin(), pid);
  for (auto p : lineage) {
    if (auto found = held.find(p); found != held.end()) return HeldPerch{found->second, p};
  }
  return std::nullopt;
}

}  // namespace mox
