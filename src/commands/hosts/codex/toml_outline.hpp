// The outline of a TOML text: where each table and key is defined, read
// without building any value. Enough to see where a table can be added to a
// user's file without touching a byte of what is there.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mox {

enum class TomlEntryKind { Table, ArrayTable, Key };

// One header ([a.b], [[a.b]]) or one key = value line, by its full dotted
// path: a key's path begins with the path of the table it stands in.
struct TomlEntry {
  TomlEntryKind kind;
  std::vector<std::string> path;
};

// The entries of `text` in order. The error is a sentence for a text that
// cannot be TOML as far as the outline sees: a header or key that does not
// parse, a key with no value, a string or bracket left open at the end.
// Values are skipped, not checked.
std::expected<std::vector<TomlEntry>, std::string> toml_outline(std::string_view text);

}  // namespace mox
