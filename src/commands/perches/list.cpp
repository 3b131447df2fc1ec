#include "commands/perches/list.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_record.hpp"
#include "stores/spool.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

struct Entry {
  std::string id;
  fs::path path;
  // False when the name is not valid text, so that the id names some other
  // (usually missing) directory: its spool is then not counted, which would
  // create that directory.
  bool id_names_entry;
};

// The entries of `dir` sorted by id; an entry that cannot be read ends the
// walk, as the listing cannot go on past it.
std::vector<Entry> sorted_entries(const fs::path& dir) {
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename();
    auto id = path_to_text(name);
    bool exact = path_from_text(id) == name;
    entries.push_back(Entry{std::move(id), it->path(), exact});
  }
  // std::string compares as unsigned bytes, which for UTF-8 is code point order.
  std::ranges::sort(entries, {}, &Entry::id);
  return entries;
}

bool passes_filters(const std::optional<InfoJson>& record, bool live_only, bool include_psyches) {
  if (record) {
    switch (record->state) {
      case PerchState::Spine:
      case PerchState::Touch:
      case PerchState::Working:
        return false;
      case PerchState::Psyche:
        if (!include_psyches) return false;
        break;
      case PerchState::Listener:
      case PerchState::Capsule:
      case PerchState::Live:
        break;
    }
  }
  return !live_only || (record && record->state == PerchState::Live);
}

std::uint64_t pending_of(const Entry& entry, const fs::path& moxery) {
  if (!entry.id_names_entry) return 0;
  auto pending = count_pending(entry.id, moxery, PerchDir::MustExist);
  return pending ? static_cast<std::uint64_t>(*pending) : 0;
}

}  // namespace

ListOutcome list(const Home& home, bool online_only, bool live_only, bool include_psyches) {
  auto moxery = home.ensure_moxery();
  ListOutcome outcome;
  for (auto& entry : sorted_entries(moxery)) {
    auto record = read_perch_info(entry.path);
    if (!passes_filters(record, live_only, include_psyches)) continue;
    bool is_live = record && record->state == PerchState::Live;
    if (perch_dir_is_online(entry.path)) {
      auto state = record ? std::string(state_name(record->state)) : std::string("unknown");
      auto pending = pending_of(entry, moxery);
      outcome.online.push_back(PerchInfo{std::move(entry.id), pending, std::move(state), true, is_live});
    } else if (record && !online_only) {
      auto pending = pending_of(entry, moxery);
      outcome.offline.push_back(
          PerchInfo{std::move(entry.id), pending, std::string(state_name(record->state)), false, is_live});
    }
  }
  return outcome;
}

}  // namespace mox
