#include "support/relay/relay_store.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <sqlite3.h>

#include "kernel/store/migrations.hpp"
#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {

namespace {

constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_hash TEXT NOT NULL,
  verifier TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0,
  suspended INTEGER NOT NULL DEFAULT 0,
  suspension_sentence TEXT,
  account_instance TEXT NOT NULL
);
CREATE TABLE devices (
  account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  actor INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account, actor)
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  account INTEGER NOT NULL,
  actor INTEGER NOT NULL,
  access_token TEXT NOT NULL UNIQUE,
  refresh_token TEXT NOT NULL UNIQUE,
  access_expires_at INTEGER NOT NULL,
  refresh_expires_at INTEGER NOT NULL,
  FOREIGN KEY (account, actor) REFERENCES devices(account, actor) ON DELETE CASCADE
);
)sql";

// Each device's check-in slot and the roster limit a test may set (none: no limit).
constexpr std::string_view kSchemaV2 = R"sql(
ALTER TABLE accounts ADD COLUMN device_limit INTEGER;
ALTER TABLE devices ADD COLUMN attestation BLOB;
ALTER TABLE devices ADD COLUMN put_seq INTEGER NOT NULL DEFAULT 0;
)sql";

// What the account endpoints keep: the codes a test sets, the last reset (its 24-hour window), the
// key epoch and a change under way, the recovery-kit seed, a password changed elsewhere; and the
// relay-wide invitation code (none: registration is open).
constexpr std::string_view kSchemaV3 = R"sql(
ALTER TABLE accounts ADD COLUMN verify_code TEXT;
ALTER TABLE accounts ADD COLUMN reset_code TEXT;
ALTER TABLE accounts ADD COLUMN reset_at INTEGER;
ALTER TABLE accounts ADD COLUMN key_epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN epoch_began_at INTEGER;
ALTER TABLE accounts ADD COLUMN kit_blob TEXT;
ALTER TABLE accounts ADD COLUMN kit_generation INTEGER;
ALTER TABLE accounts ADD COLUMN superseded INTEGER NOT NULL DEFAULT 0;
CREATE TABLE relay_settings (id INTEGER PRIMARY KEY CHECK (id = 0), invitation TEXT);
INSERT INTO relay_settings (id) VALUES (0);
)sql";

// Root records and the account's relay vaults (ids, byte strings and labels as hexadecimal text),
// and the account's limit of root records (none: no limit).
constexpr std::string_view kSchemaV4 = R"sql(
ALTER TABLE accounts ADD COLUMN root_limit INTEGER;
CREATE TABLE roots (
  account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  root TEXT NOT NULL PRIMARY KEY,
  blob TEXT NOT NULL,
  kit_wrap TEXT NOT NULL DEFAULT '',
  generation TEXT,
  epoch INTEGER NOT NULL DEFAULT 0,
  key_source TEXT,
  parent TEXT,
  record TEXT,
  retired INTEGER NOT NULL DEFAULT 0,
  successor TEXT,
  successor_certificate TEXT,
  predecessor TEXT,
  predecessor_certificate TEXT
);
CREATE TABLE vaults (
  account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  vault TEXT NOT NULL PRIMARY KEY,
  created_at INTEGER NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  root TEXT,
  key_source TEXT,
  superseded_by TEXT,
  superseded_by_certificate TEXT,
  label TEXT
);
)sql";

// When each device enrolled and when the relay last heard from it, Unix seconds.
constexpr std::string_view kSchemaV5 = R"sql(
ALTER TABLE devices ADD COLUMN created_s INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN last_seen_s INTEGER NOT NULL DEFAULT 0;
)sql";

// The session actor that began the account's key epoch: its own wrap writes pass the fence.
constexpr std::string_view kSchemaV6 = R"sql(
ALTER TABLE accounts ADD COLUMN epoch_began_by INTEGER;
)sql";

// The page plane of POST /sync: each vault's change position, its frames per page, actor and seq
// with the position each was stored at (envelopes as their JSON text), each page's snapshot and
// compaction slots, and its prune floor and last acknowledged report (version vectors as JSON); the
// page blobs the blob plane holds (the last row of a page and kind is its current one); and
// the write verifier (the SHA-256 of the write capability, hex) recorded when a vault is bound.
constexpr std::string_view kSchemaV7 = R"sql(
ALTER TABLE vaults ADD COLUMN write_verifier TEXT;
CREATE TABLE sync_vaults (vault TEXT PRIMARY KEY, through INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sync_frames (
  vault TEXT NOT NULL,
  page TEXT NOT NULL,
  actor INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  position INTEGER NOT NULL,
  envelope TEXT NOT NULL,
  PRIMARY KEY (vault, page, actor, seq)
);
CREATE TABLE sync_slots (
  vault TEXT NOT NULL,
  page TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('snapshot', 'compaction')),
  seal TEXT NOT NULL,
  nonce TEXT NOT NULL,
  total_len INTEGER NOT NULL,
  cut TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (vault, page, kind)
);
CREATE TABLE sync_blobs (
  seal TEXT PRIMARY KEY,
  page TEXT NOT NULL,
  kind INTEGER NOT NULL,
  nonce TEXT NOT NULL,
  cut TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE TABLE sync_page_marks (
  vault TEXT NOT NULL,
  page TEXT NOT NULL,
  prune_floor TEXT NOT NULL,
  acked TEXT NOT NULL,
  PRIMARY KEY (vault, page)
);
)sql";

// Whether a new account must confirm its address before it signs in (the default), relay-wide; a
// reset's cancel code and the credential it replaced, which an undo or a cancel puts back.
constexpr std::string_view kSchemaV8 = R"sql(
ALTER TABLE relay_settings ADD COLUMN verify_new_accounts INTEGER NOT NULL DEFAULT 1;
ALTER TABLE accounts ADD COLUMN cancel_code TEXT;
ALTER TABLE accounts ADD COLUMN previous_auth_hash TEXT;
)sql";

// The count of the account's check-in slot writes, which never goes back (a device retired takes its
// slot's number with it): a put's position and a listing's read position are both on it, so a
// listing read after a put always reports a position at or past that put's.
constexpr std::string_view kSchemaV9 = R"sql(
ALTER TABLE accounts ADD COLUMN slot_writes INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET slot_writes = (SELECT COALESCE(MAX(put_seq), 0) FROM devices WHERE devices.account = accounts.id);
)sql";

constexpr std::array kMigrations{Migration{1, "accounts_devices_sessions", kSchemaV1},
                                 Migration{2, "device_slots", kSchemaV2},
                                 Migration{3, "account_keys_and_codes", kSchemaV3},
                                 Migration{4, "roots_and_vaults", kSchemaV4},
                                 Migration{5, "device_times", kSchemaV5},
                                 Migration{6, "key_epoch_owner", kSchemaV6},
                                 Migration{7, "sync_page_plane", kSchemaV7},
                                 Migration{8, "verification_and_reset_undo", kSchemaV8},
                                 Migration{9, "account_slot_write_count", kSchemaV9}};

// Only these tables are open to the control API; their names are then safe to place in SQL text.
constexpr std::array<std::string_view, 10> kTables{"accounts",    "devices",     "sessions",   "relay_settings",
                                                   "roots",       "vaults",      "sync_vaults", "sync_frames",
                                                   "sync_slots",  "sync_page_marks"};

// Binds the values to ?1, ?2, … in order.
Result<void> bind_one(sqlite::Statement& s, int i, const std::string& v) { return s.bind(i, std::string_view(v)); }
Result<void> bind_one(sqlite::Statement& s, int i, std::string_view v) { return s.bind(i, v); }
Result<void> bind_one(sqlite::Statement& s, int i, std::int64_t v) { return s.bind(i, v); }
Result<void> bind_one(sqlite::Statement& s, int i, std::uint64_t v) { return s.bind_u64(i, v); }
Result<void> bind_one(sqlite::Statement& s, int i, const std::optional<std::string>& v) { return s.bind(i, v); }

template <class... Values>
Result<void> run(sqlite::Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  Result<void> bound;
  ((bound = bound ? bind_one(*stmt, ++index, values) : bound), ...);
  if (!bound) return bound;
  return stmt->run();
}

AppError refusal(std::string text) { return AppError::sync(std::move(text)); }

Result<std::vector<std::string>> columns_of(sqlite::Connection& conn, std::string_view table) {
  if (std::find(kTables.begin(), kTables.end(), table) == kTables.end()) {
    return std::unexpected(refusal("no such table: " + std::string(table)));
  }
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = bind_one(*stmt, 1, table); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

Result<void> bind_json(sqlite::Statement& stmt, int index, const json::Value& value) {
  if (value.is_null()) return stmt.bind_null(index);
  if (value.is_boolean()) return stmt.bind(index, static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
  if (value.is_number_unsigned()) return stmt.bind_u64(index, value.get<std::uint64_t>());
  if (value.is_number_integer()) return stmt.bind(index, value.get<std::int64_t>());
  if (value.is_string()) return stmt.bind(index, std::string_view(value.get_ref<const std::string&>()));
  return std::unexpected(refusal("a row value must be null, a boolean, an integer or a string"));
}

// `names` checked against the table's columns.
Result<void> check_columns(const json::Value& object, const std::vector<std::string>& columns) {
  if (!object.is_object()) return std::unexpected(refusal("expected an object of columns"));
  for (const auto& [name, _] : object.items()) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
      return std::unexpected(refusal("no such column: " + name));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<RelayStore>> RelayStore::open(const std::filesystem::path& path, const RelayClock& clock) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  // A test's relay outlives no machine crash: its writes need not wait for the disk, which keeps a
  // round that stores thousands of frames or blobs from paying a sync per statement.
  if (auto r = conn->exec("PRAGMA synchronous = OFF"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = run_migrations(*conn, kMigrations); !r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<RelayStore>(new RelayStore(std::move(*conn), clock));
}

Result<json::Value> RelayStore::create_account(const NewAccount& account) {
  std::lock_guard lock(mutex_);
  const std::string instance = random_hex(16);
  if (auto r = run(conn_,
                   "INSERT INTO accounts (email, auth_hash, verifier, verified, account_instance) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   account.email, account.auth_hash, account.verifier,
                   static_cast<std::int64_t>(account.verified ? 1 : 0), instance);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  json::Value out = json::Value::object();
  out["id"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn_.handle()));
  out["account_instance"] = instance;
  return out;
}

Result<IssuedSession> RelayStore::issue_session(std::int64_t account, std::uint64_t actor,
                                                std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  auto tx = sqlite::Transaction::begin_immediate(conn_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = run(conn_,
                   "INSERT INTO devices (account, actor, label) VALUES (?1, ?2, coalesce(?3, '')) "
                   "ON CONFLICT (account, actor) DO UPDATE SET label = coalesce(?3, label)",
                   account, actor, label);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  IssuedSession session;
  session.account = account;
  session.actor = actor;
  session.access_token = random_hex(32);
  session.refresh_token = random_hex(32);
  const std::int64_t now = clock_.now();
  session.access_expires_at = now + kAccessLifetimeSecs;
  session.refresh_expires_at = now + kRefreshLifetimeSecs;
  if (auto r = run(conn_,
                   "INSERT INTO sessions (account, actor, access_token, refresh_token, access_expires_at, "
                   "refresh_expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   account, actor, session.access_token, session.refresh_token, session.access_expires_at,
                   session.refresh_expires_at);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return session;
}

std::optional<std::uint64_t> RelayStore::actor_of_access_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto stmt = conn_.prepare("SELECT actor FROM sessions WHERE access_token = ?1");
  if (!stmt || !bind_one(*stmt, 1, token)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto actor = stmt->column_u64(0);
  if (!actor) return std::nullopt;
  return *actor;
}

Result<json::Value> RelayStore::rows(std::string_view table) {
  std::lock_guard lock(mutex_);
  auto columns = columns_of(conn_, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto stmt = conn_.prepare("SELECT * FROM " + std::string(table) + " ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  json::Value out = json::Value::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    json::Value object = json::Value::object();
    for (int i = 0; i < static_cast<int>(columns->size()); ++i) {
      const auto& name = (*columns)[static_cast<std::size_t>(i)];
      switch (stmt->column_type(i)) {
        case sqlite::StorageType::Null: object[name] = nullptr; break;
        case sqlite::StorageType::Integer: object[name] = stmt->column_int(i); break;
        // Blobs (attestations, sealed bytes) are rarely valid UTF-8: hex keeps the reply valid JSON.
        case sqlite::StorageType::Blob: object[name] = to_hex(stmt->column_blob(i)); break;
        default: object[name] = stmt->column_text(i); break;
      }
    }
    out.push_back(std::move(object));
  }
  return out;
}

Result<std::int64_t> RelayStore::update_rows(std::string_view table, const json::Value& where, const json::Value& set) {
  std::lock_guard lock(mutex_);
  auto columns = columns_of(conn_, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (auto r = check_columns(where, *columns); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_columns(set, *columns); !r) return std::unexpected(std::move(r.error()));
  if (set.empty()) return std::unexpected(refusal("nothing to set"));
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  int index = 1;
  for (const auto& [name, _] : set.items()) {
    if (index > 1) sql += ", ";
    sql += name + " = ?" + std::to_string(index++);
  }
  sql += " WHERE 1";
  for (const auto& [name, _] : where.items()) sql += " AND " + name + " IS ?" + std::to_string(index++);
  auto stmt = conn_.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  index = 1;
  for (const auto& [_, value] : set.items()) {
    if (auto r = bind_json(*stmt, index++, value); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& [_, value] : where.items()) {
    if (auto r = bind_json(*stmt, index++, value); !r) return std::unexpected(std::move(r.error()));
  }
  const auto before = conn_.total_changes();
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return conn_.total_changes() - before;
}

}  // namespace tovel::test_relay
