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

// Deletes the entry of `id`; an id without an entry is no error.
std::expected<void, DbError> remove_agent(std::string_view id, const std::filesystem::path& dir);

// Deletes every entry whose process is not alive; entries whose id or pid
// cannot be read stay. Stops at the first deletion that fails.
std::expected<void, DbError> sweep_dead_agents(const std::filesystem::path& dir);

}  // namespace mox
