/*
 * Reads and writes the registry of agents and the side table of listeners that read ids. Lookups
 * and listings first test that the file exists, since opening it would create it, and the
 * single-entry lookups turn each failure into nullopt. Registering, removing and sweeping go
 * through open_registry(), which makes what is missing, and they hand database errors back to the
 * caller. Nothing is kept between calls: each operation opens a connection that closes when its
 * local variable goes out of scope.
 */
#include "stores/registry.hpp"

#include <utility>
#include <vector>

#include "stores/home.hpp"
#include "stores/perch.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
// `id` is the primary key, so a second registration replaces the whole row, address, pid and start
// together, and never leaves two entries for one id.
constexpr std::string_view kInsertAgent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";
constexpr std::string_view kSelectEntries = "SELECT id, address, pid FROM agents";
constexpr std::string_view kCreateIdReaders =
    "CREATE TABLE IF NOT EXISTS id_readers (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL)";
constexpr std::string_view kInsertIdReader = "INSERT OR REPLACE INTO id_readers (id, address, pid) VALUES (?1, ?2, ?3)";
// Fails to prepare where no listener ever made `id_readers`; the address is
// then looked up alone.
constexpr std::string_view kSelectListener =
    "SELECT a.address, EXISTS (SELECT 1 FROM id_readers AS r WHERE r.id = a.id AND r.address = a.address "
    "AND r.pid = a.pid) FROM agents AS a WHERE a.id = ?1";

// Runs `sql` with ?1 = `id` and reads column 0 of its first row with `read`;
// nullopt for no row and for every failure. A look never creates the
// registry: without its file there is no entry to find.
template <typename Read>
auto lookup(std::string_view sql, std::string_view id, const fs::path& dir, Read read)
    -> decltype(read(std::declval<const db::Statement&>())) {
  if (!path_exists(registry_file(dir))) return std::nullopt;
  auto registry = open_registry(dir);
  if (!registry) return std::nullopt;
  auto query = registry->prepare(sql);
  if (!query) return std::nullopt;
  query->bind(1, id);
  auto row = query->step();
  // Two cases end here: the step failed, or it succeeded and found no row. Only past this point
  // does the statement stand on a row that `read` may take columns from.
  if (!row || !*row) return std::nullopt;
  return read(*query);
}

std::expected<void, DbError> delete_agent(db::Connection& registry, std::string_view id) {
  auto statement = registry.prepare(kDelete);
  if (!statement) return std::unexpected(statement.error());
  return statement->bind(1, id).run();
}

}  // namespace

std::expected<db::Connection, DbError> open_registry(const fs::path& dir) {
  return db::open_shared(registry_file(dir), kRegistrySchema);
}

std::optional<std::string> agent_address(std::string_view id, const fs::path& dir) {
  return lookup(kSelectAddress, id, dir, [](const db::Statement& row) { return row.column_text(0); });
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& dir) {
  return lookup(kSelectPid, id, dir, [](const db::Statement& row) { return db::column_u32(row, 0); });
}

std::expected<void, DbError> register_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                                            std::string_view started, const fs::path& dir) {
  auto registry = open_registry(dir);
  if (!registry) return std::unexpected(registry.error());
  auto insert = registry->prepare(kInsertAgent);
  if (!insert) return std::unexpected(insert.error());
  // SQLite integers are signed and 64 bits wide, so the pid is widened first; the whole unsigned
  // 32-bit range then stays positive.
  return insert->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).bind(4, started).run();
}

std::expected<void, DbError> register_id_reader(std::string_view id, std::string_view address, std::uint32_t pid,
                                                const fs::path& dir) {
  auto registry = open_registry(dir);
  if (!registry) return std::unexpected(registry.error());
  // The side table is made by the first listener that needs it rather than by open_registry(), so
  // its absence is a normal state that listener_address() has to handle. Repeating the statement
  // changes nothing.
  if (auto made = registry->execute(kCreateIdReaders); !made) return made;
  auto insert = registry->prepare(kInsertIdReader);
  if (!insert) return std::unexpected(insert.error());
  return insert->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).run();
}

std::optional<ListenerAddress> listener_address(std::string_view id, const fs::path& dir) {
  if (!path_exists(registry_file(dir))) return std::nullopt;
  auto registry = open_registry(dir);
  if (!registry) return std::nullopt;
  auto query = registry->prepare(kSelectListener);
  // Must be noted before `query` is replaced below, because afterwards a successful prepare no
  // longer tells which of the two statements is in use.
  const bool knows_readers = query.has_value();
  if (!knows_readers) query = registry->prepare(kSelectAddress);
  if (!query) return std::nullopt;
  query->bind(1, id);
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  auto address = query->column_text(0);
  if (!address) return std::nullopt;
  // The fallback statement has a single column, so column 1 may be read only when the joined one
  // was prepared; the && sees to that. EXISTS yields 1 or 0, and 1 needs a row with the same id,
  // address and pid: an agent re-registered under a new pid reads as 0 until its listener writes
  // its row again.
  return ListenerAddress{std::move(*address), knows_readers && query->column_int64(1) == 1};
}

std::expected<void, DbError> remove_agent(std::string_view id, const fs::path& dir) {
  auto registry = open_registry(dir);
  // Unlike the lookups, this creates a missing registry, and the delete then simply matches no
  // row.
  if (!registry) return std::unexpected(registry.error());
  return delete_agent(*registry, id);
}

std::expected<AgentListing, DbError> list_agents(const fs::path& dir) {
  const auto file = registry_file(dir);
  if (!path_exists(file)) return AgentListing{AgentListing::Found::NoFile, {}};
  // Opened directly: open_registry would add the table and the journal mode.
  auto registry = db::Connection::open(file);
  if (!registry) return std::unexpected(registry.error());
  auto listing = registry->prepare(kSelectEntries);
  if (!listing) {
    // SQLite reads the file's header and schema only when first needed, so a file that is no
    // database may open without complaint and fail here. This test keeps that case apart from a
    // database without the table.
    if (db::is_not_a_database(listing.error())) return std::unexpected(listing.error());
    return AgentListing{AgentListing::Found::NoTable, {}};
  }
  AgentListing found{AgentListing::Found::Entries, {}};
  for (auto row = listing->step(); row && *row; row = listing->step()) {
    auto id = listing->column_text(0);
    auto address = listing->column_text(1);
    auto pid = db::column_u32(*listing, 2);
    // A row counts only when all three columns could be read; one unreadable column drops that
    // row, and the listing goes on with the next.
    if (id && address && pid) found.agents.push_back({std::move(*id), std::move(*address), *pid});
  }
  return found;
}

std::expected<void, DbError> sweep_dead_agents(const fs::path& dir) {
  auto registry = open_registry(dir);
  if (!registry) return std::unexpected(registry.error());
  // The ids are gathered first and deleted afterwards, so that no row is removed from the table
  // while the SELECT is still stepping through it. The inner block ends that statement before the
  // first delete runs on the same connection.
  std::vector<std::string> dead;
  {
    auto listing = registry->prepare(kSelectAll);
    if (!listing) return std::unexpected(listing.error());
    // A listing that fails part-way still counts the rows read before.
    for (auto row = listing->step(); row && *row; row = listing->step()) {
      auto id = listing->column_text(0);
      auto pid = db::column_u32(*listing, 1);
      // An unreadable pid proves nothing about its process, so such an entry is left in place.
      if (id && pid && !is_process_alive(*pid)) dead.push_back(std::move(*id));
    }
  }
  for (const auto& id : dead) {
    // Each delete is a statement of its own with no transaction around the loop here, so entries
    // deleted before a failure are not restored by it; a later sweep can pick up the rest.
    if (auto done = delete_agent(*registry, id); !done) return done;
  }
  return {};
}

}  // namespace mox
