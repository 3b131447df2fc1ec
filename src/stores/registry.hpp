// The agent registry: moxery/.registry, a SQLite database in WAL mode whose
// table `agents` maps an agent id to the TCP address it listens on and its
// process id. Every operation opens its own connection and closes it before
// returning.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/sqlite.hpp"

namespace mox {

using DbError = db::Error;

// The statement that creates the table; SQLite keeps its text (without
// "IF NOT EXISTS") as the table's schema.
inline constexpr std::string_view kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Opens (creating when missing) `dir`/.registry and its table. The directory
// must exist.
std::expected<db::Connection, DbError> open_registry(const std::filesystem::path& dir);

// The entry's address, or nullopt when there is none, it is not valid UTF-8
// text, or the registry cannot be read (a missing one is not created).
std::optional<std::string> agent_address(std::string_view id, const std::filesystem::path& dir);

// The entry's process id, or nullopt as for agent_address and also when the
// stored value is not an INTEGER from 0 to 4294967295.
std::optional<std::uint32_t> agent_pid(std::string_view id, const std::filesystem::path& dir);

// Adds the entry of `id`, replacing an older one.
std::expected<void, DbError> register_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                                            std::string_view started, const std::filesystem::path& dir);

// Listeners that read a message's ids from its frame (frame_message with
// ids) say so in a table of their own in the same file, `id_readers`, one row
// per id with the address and process of the listener that wrote it. The
// `agents` table stays as every peer knows it; a row of `id_readers` counts
// only while the entry of its id names the same address and process, so an
// entry that another program wrote since is never sent the ids line.
std::expected<void, DbError> register_id_reader(std::string_view id, std::string_view address, std::uint32_t pid,
                                                const std::filesystem::path& dir);

// The entry's address, and whether its listener reads ids; nullopt as for
// agent_address.
struct ListenerAddress {
  std::string address;
  bool reads_ids = false;
};
std::optional<ListenerAddress> listener_address(std::string_view id, const std::filesystem::path& dir);

// Deletes the entry of `id`; an id without an entry is no error.
std::expected<void, DbError> remove_agent(std::string_view id, const std::filesystem::path& dir);

// One entry of the registry as a listing reads it.
struct AgentEntry {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

// What a listing of the registry found.
struct AgentListing {
  enum class Found {
    NoFile,   // there is no registry file
    NoTable,  // the file is a database whose agents table cannot be read (there is none)
    Entries,  // the table was read, and `agents` holds its readable entries
  };
  Found found;
  std::vector<AgentEntry> agents;
};

// Lists the entries of the registry in `dir` without changing anything: a
// missing file is not created, and the table and journal mode that
// open_registry would set are not. Entries whose id, address or pid cannot
// be read are left out, and a row that cannot be stepped to ends the listing
// with the entries read before it. The error: the file cannot be opened, or
// it is no database or a damaged one (db::is_not_a_database).
std::expected<AgentListing, DbError> list_agents(const std::filesystem::path& dir);

// Deletes every entry whose process is not alive; entries whose id or pid
// cannot be read stay. Stops at the first deletion that fails.
std::expected<void, DbError> sweep_dead_agents(const std::filesystem::path& dir);

}  // namespace mox
