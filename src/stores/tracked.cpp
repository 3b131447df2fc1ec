#include "stores/tracked.hpp"

#include <algorithm>
#include <chrono>

#include <utf8.h>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "stores/git.hpp"
#include "stores/home.hpp"

namespace mox {
namespace {

constexpr std::chrono::milliseconds kGitLimit{500};
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// Every failure other than a git that cannot start reads as empty output.
std::string git_output(const std::vector<std::string>& args) {
  return run_git(args, std::nullopt, kGitLimit).value_or(std::string());
}

// The lines of `text`, each without its line feed and a carriage return
// before it; a last line without a line feed counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t count_nonempty_lines(std::string_view text) {
  auto lines = split_lines(text);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](std::string_view line) { return !line.empty(); }));
}

std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The pieces of `text` between occurrences of "\n\n".
std::vector<std::string_view> split_records(std::string_view text) {
  std::vector<std::string_view> records;
  for (;;) {
    auto end = text.find("\n\n");
    records.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return records;
    text.remove_prefix(end + 2);
  }
}

// Applies one line of a worktree record. Trailing white space is ignored;
// leading white space is not, so an indented line matches no keyword.
void apply_record_line(std::string_view line, std::optional<std::string>& path, WorktreeEntry& entry) {
  auto trimmed = trim_unicode_whitespace(line);
  if (trimmed.empty() || trimmed.data() != line.data()) return;
  if (trimmed.starts_with("worktree ")) {
    path = std::string(trimmed.substr(9));
  } else if (trimmed.starts_with("branch ")) {
    entry.branch = std::string(trimmed.substr(7));
  } else if (trimmed == "bare") {
    entry.bare = true;
  } else if (trimmed == "prunable" || trimmed.starts_with("prunable ")) {
    entry.prunable = true;
  }
}

// The last named component of a worktree path as git printed it; nothing for
// a root or a path that ends in "..".
std::optional<std::string> last_component(std::string_view path_text) {
  std::optional<std::string> last;
  for (const auto& part : path_from_text(path_text).relative_path()) {
    if (part.empty() || part == ".") continue;
    last = path_to_text(part);
  }
  if (last == "..") return std::nullopt;
  return last;
}

// The length of the leading run of `text` without a colon or white space.
std::size_t name_length(std::string_view text) {
  auto it = text.begin();
  while (it != text.end() && *it != ':') {
    auto next = it;
    try {
      if (is_unicode_whitespace(utf8::next(next, text.end()))) break;
    } catch (const utf8::exception&) {
      next = it + 1;  // an invalid byte is part of the name
    }
    it = next;
  }
  return static_cast<std::size_t>(it - text.begin());
}

WorktreeState inspect_worktree(const std::string& path) {
  auto changed = count_nonempty_lines(git_output({"-C", path, "status", "--porcelain"}));
  if (changed > 0) return {WorktreeState::Kind::Dirty, changed};
  auto commits = parse_unsigned<std::size_t>(git_output({"-C", path, "rev-list", "--count", "HEAD"})).value_or(0);
  auto local = commits > 0 ? commits - 1 : 0;  // the first commit is the seed's own
  if (local > 0) return {WorktreeState::Kind::Local, local};
  return {WorktreeState::Kind::Clean, 0};
}

std::string strip_heads_prefix(std::string_view branch) {
  if (branch.starts_with(kHeadsPrefix)) branch.remove_prefix(kHeadsPrefix.size());
  return std::string(branch);
}

}  // namespace

std::vector<WorktreeEntry> parse_worktree_list(std::string_view text) {
  std::vector<WorktreeEntry> entries;
  auto normalised = replace_crlf(text);
  for (auto record : split_records(normalised)) {
    std::optional<std::string> path;
    WorktreeEntry entry{{}, std::nullopt, false, false};
    for (auto line : split_lines(record)) apply_record_line(line, path, entry);
    if (!path) continue;
    entry.path = std::move(*path);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::pair<WorktreeKind, std::string>> classify_branch(std::string_view ref) {
  if (!ref.starts_with(kHeadsPrefix)) return std::nullopt;
  auto rest = ref.substr(kHeadsPrefix.size());
  std::optional<WorktreeKind> kind;
  if (rest.starts_with("a-")) {
    kind = WorktreeKind::Agent;
  } else if (rest.starts_with("p-")) {
    kind = WorktreeKind::Project;
  }
  if (!kind || rest.size() == 2) return std::nullopt;  // "a-" or "p-" without a name
  return std::pair{*kind, std::string(rest.substr(2))};
}

std::vector<std::string> parse_prune_output(std::string_view text) {
  constexpr std::string_view kMarker = "worktrees/";
  std::vector<std::string> names;
  for (auto raw : split_lines(text)) {
    auto line = trim_unicode_whitespace(raw);
    auto at = line.find(kMarker);
    if (at == std::string_view::npos || !line.starts_with("Removing")) continue;
    auto rest = line.substr(at + kMarker.size());
    auto name = rest.substr(0, name_length(rest));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

TrackedStatus tracked_status(const Home& home) {
  auto version = run_git({"--version"}, std::nullopt, kGitLimit);
  if (!version && version.error().kind == GitErrorKind::SpawnFailed) {
    TrackedStatus missing;
    missing.git_missing = true;
    return missing;
  }
  home.ensure_tracked();
  auto seed = home.seed();
  if (!path_exists(seed / "HEAD")) return {};

  auto seed_text = path_to_text(seed);
  TrackedStatus status;
  status.initialized = true;
  for (auto& entry : parse_worktree_list(git_output({"-C", seed_text, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      status.worktrees.push_back({WorktreeKind::Seed, {}, {}, {WorktreeState::Kind::Clean, 0}});
    } else if (entry.prunable) {
      if (auto name = last_component(entry.path)) status.orphans.push_back(std::move(*name));
    } else if (auto owner = entry.branch ? classify_branch(*entry.branch) : std::nullopt) {
      status.worktrees.push_back(
          {owner->first, std::move(owner->second), strip_heads_prefix(*entry.branch), inspect_worktree(entry.path)});
    }
  }
  // git (2.39, for one) writes its "Removing worktrees/..." lines to standard
  // error, not standard output; the names are taken from both, output first.
  auto dry_run = run_git_streams({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}, std::nullopt,
                                 kGitLimit)
                     .value_or(GitStreams{});
  for (const auto* stream : {&dry_run.out, &dry_run.err}) {
    for (auto& name : parse_prune_output(*stream)) {
      if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end()) {
        status.orphans.push_back(std::move(name));
      }
    }
  }
  return status;
}


}  // namespace mox
