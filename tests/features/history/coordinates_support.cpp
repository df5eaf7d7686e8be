/*
 * Backs history tests with two fakes that answer from SQL tables instead of canned values. Each
 * constructor creates its tables once and keeps the connection that the later calls prepare their
 * statements on. Setup code (the constructors, set_root and set) throws, so a broken fixture stops
 * the test, while the interface overrides hand failures back as Result errors. Both sequence draws
 * move the same per-actor row in history_seq_floor, so single numbers and ranges drawn for one
 * actor never overlap.
 */
#include "coordinates_support.hpp"

#include <stdexcept>

namespace tovel::history::testing {
namespace {

// The schema uses plain CREATE TABLE, so the path must not already hold these tables: a second
// open of the same file throws at the exec.
sqlite::Connection open_or_throw(const std::filesystem::path& path, std::string_view schema) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto r = conn->exec(schema); !r) throw std::runtime_error(r.error().message());
  // The dereferenced result is not a local name, so without the move this would ask for a copy of
  // the connection.
  return std::move(*conn);
}

AppError unavailable_error() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "account DB unavailable this session (degraded launch)"));
}

}  // namespace

// Seeds the single row with id 0 that device_actor_id() reads. SQLite integers are signed, so an
// actor above INT64_MAX is stored as a negative number and cast back on reading.
TestAccount::TestAccount(const std::filesystem::path& path, std::uint64_t actor)
    : conn_(open_or_throw(path,
                          "PRAGMA synchronous = FULL;"
                          "CREATE TABLE account (id INTEGER PRIMARY KEY, device_actor_id INTEGER);"
                          "CREATE TABLE vault_roots (local_vault_id TEXT NOT NULL, root BLOB NOT NULL);"
                          "CREATE TABLE history_seq_floor (actor INTEGER PRIMARY KEY, floor INTEGER NOT NULL);")) {
  auto stmt = conn_.prepare("INSERT INTO account (id, device_actor_id) VALUES (0, ?1)");
  if (!stmt || !stmt->bind(1, static_cast<std::int64_t>(actor)) || !stmt->run()) throw std::runtime_error("account");
}

Result<std::uint64_t> TestAccount::device_actor_id() {
  if (unavailable) return std::unexpected(unavailable_error());
  auto stmt = conn_.prepare("SELECT device_actor_id FROM account WHERE id = 0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The presence of a row is not tested here, because the constructor either inserted id 0 or
  // threw.
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return static_cast<std::uint64_t>(stmt->column_int(0));
}

Result<std::optional<HistoryPlane>> TestAccount::vault_root(std::string_view vault_id) {
  if (unavailable) return std::unexpected(unavailable_error());
  auto stmt = conn_.prepare("SELECT root FROM vault_roots WHERE local_vault_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, vault_id); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A vault without a stored root is a success holding nullopt, which callers must tell apart from
  // an error.
  if (!*row) return std::optional<HistoryPlane>();
  auto root = array_of<16>(stmt->column_blob(0));
  if (!root) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidData, "a stored RootId is not 16 bytes")));
  return root;
}

// The upsert makes the first draw for an actor 1 and raises it by one on later draws, so the
// second draw gives 2.
Result<std::int64_t> TestAccount::draw_history_seq_floor(std::uint64_t actor) {
  if (unavailable) return std::unexpected(unavailable_error());
  auto stmt = conn_.prepare(
      "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, 1) "
      "ON CONFLICT (actor) DO UPDATE SET floor = floor + 1 RETURNING floor");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, static_cast<std::int64_t>(actor)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Copied out before the statement moves on, since a column value belongs to the current row. An
  // error from run() is then returned in place of the number.
  const std::int64_t floor = stmt->column_int(0);
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return floor;
}

Result<std::optional<std::int64_t>> TestAccount::draw_history_seq_range(std::uint64_t actor, std::int64_t count) {
  // Tested before anything else, so with ranges off the answer is nullopt and neither the counter
  // nor the table changes.
  if (!ranges) return std::optional<std::int64_t>();
  if (unavailable) return std::unexpected(unavailable_error());
  // Counts attempts: it rises before the SQL runs, so a draw that then fails in SQLite is counted
  // too.
  ++range_draws;
  auto stmt = conn_.prepare(
      "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, ?2) "
      "ON CONFLICT (actor) DO UPDATE SET floor = floor + ?2 RETURNING floor");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, static_cast<std::int64_t>(actor)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, count); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t floor = stmt->column_int(0);
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  // The stored floor is the last number of the range and the caller gets the first. With the floor
  // at 1, a draw of 5 moves it to 6 and returns 6 - 5 + 1 = 2, standing for 2 to 6.
  return std::optional<std::int64_t>(floor - count + 1);
}

// A plain insert into a table without a unique key, so call it once per vault: a second call adds
// a row rather than replacing the first.
void TestAccount::set_root(std::string_view vault_id, const HistoryPlane& root) {
  auto stmt = conn_.prepare("INSERT INTO vault_roots (local_vault_id, root) VALUES (?1, ?2)");
  if (!stmt || !stmt->bind(1, vault_id) || !stmt->bind_blob(2, bytes_of(root)) || !stmt->run()) {
    throw std::runtime_error("vault root");
  }
}

TestRegistry::TestRegistry(const std::filesystem::path& path)
    : conn_(open_or_throw(path, "CREATE TABLE page_registry (path TEXT PRIMARY KEY, page_id BLOB NOT NULL);")) {}

// The vault id is ignored because the table is keyed by path alone, so one registry serves one
// vault.
Result<std::optional<std::string>> TestRegistry::page_id_at(std::string_view, std::string_view rel_path) {
  auto stmt = conn_.prepare("SELECT page_id FROM page_registry WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_blob(0));
}

// Setting a path again replaces its page id, which lets a test rebind a path midway.
void TestRegistry::set(std::string_view rel_path, std::string_view page_id) {
  auto stmt = conn_.prepare("INSERT OR REPLACE INTO page_registry (path, page_id) VALUES (?1, ?2)");
  if (!stmt || !stmt->bind(1, rel_path) || !stmt->bind_blob(2, page_id) || !stmt->run()) {
    throw std::runtime_error("registry");
  }
}

}  // namespace tovel::history::testing
