/*
 * Holds the SQL text that builds the account database and hands it out as an ordered list of
 * versioned migrations. The tables enforce their own row rules through CHECK constraints, so a
 * write that breaks one fails in SQLite itself. The list has static storage, so the returned span
 * stays valid for the whole run.
 */
#include "features/sync/account/schema.hpp"

#include <array>

namespace tovel::sync {
namespace {

// The CHECK on id = 0 limits account, account_key_epoch and recovery_kit to one row each. Paired
// columns compare their NULL tests: change_from_kdf = 1 with change_to_kdf NULL gives 0 = 1 and is
// refused. The kit_rotation rule is one-way, so a kit_wrap may stand without a rotation. A NULL
// key_refused passes its IN test, since SQLite refuses a row only when a CHECK is false.
constexpr std::string_view kV1 = R"sql(
CREATE TABLE account (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  device_actor_id INTEGER NOT NULL,
  refresh_token TEXT,
  device_label TEXT,
  email TEXT,
  kdf_version INTEGER,
  bound_origin TEXT,
  session_origin TEXT,
  change_from_kdf INTEGER,
  change_to_kdf INTEGER,
  account_instance BLOB,
  key_refused TEXT CHECK (key_refused IN ('master-password', 'password-before-change')),
  CHECK ((change_from_kdf IS NULL) = (change_to_kdf IS NULL))
);
CREATE TABLE pending_rewrap (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  vault_id BLOB NOT NULL,
  new_wrapped BLOB NOT NULL,
  put_done INTEGER NOT NULL DEFAULT 0,
  root BLOB,
  new_wrapped_root BLOB,
  key_epoch INTEGER NOT NULL,
  CHECK ((root IS NULL) = (new_wrapped_root IS NULL))
);
CREATE TABLE vault_roots (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  root BLOB NOT NULL,
  wrapped_root BLOB NOT NULL,
  generation BLOB NOT NULL,
  key_source TEXT NOT NULL CHECK (key_source = 'derived'),
  epoch INTEGER NOT NULL,
  kit_wrap BLOB,
  kit_rotation INTEGER,
  email TEXT,
  CHECK (kit_rotation IS NULL OR kit_wrap IS NOT NULL)
);
CREATE TABLE account_key_epoch (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  key_epoch INTEGER NOT NULL
);
CREATE TABLE pending_transition (
  local_vault_id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  payload BLOB NOT NULL,
  relay_committed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE recovery_kit (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  email TEXT NOT NULL,
  wrapped_seed BLOB NOT NULL,
  kit_generation INTEGER NOT NULL DEFAULT 0,
  kit_rotation INTEGER NOT NULL DEFAULT 0,
  kit_pending INTEGER NOT NULL DEFAULT 0,
  seed_published INTEGER NOT NULL DEFAULT 0,
  new_wrapped_seed BLOB,
  key_epoch INTEGER,
  CHECK ((new_wrapped_seed IS NULL) = (key_epoch IS NULL))
);
CREATE TABLE root_lineage (
  email TEXT NOT NULL,
  root BLOB NOT NULL,
  chain BLOB NOT NULL,
  PRIMARY KEY (email, root)
);
CREATE TABLE refused_lineage (
  email TEXT NOT NULL,
  root BLOB NOT NULL,
  artifact BLOB NOT NULL,
  PRIMARY KEY (email, root, artifact)
);
CREATE TABLE asset_counter_floor (
  actor INTEGER NOT NULL,
  vault BLOB NOT NULL,
  floor INTEGER NOT NULL,
  PRIMARY KEY (actor, vault)
);
)sql";

constexpr std::string_view kV2 = R"sql(
CREATE TABLE history_seq_floor (
  actor INTEGER NOT NULL PRIMARY KEY,
  floor INTEGER NOT NULL
);
)sql";

constexpr std::array<Migration, 2> kMigrations{{
    {1, "account", kV1},
    {2, "history_seq_floor", kV2},
}};

}  // namespace

std::span<const Migration> migrate_account_db() { return kMigrations; }

}  // namespace tovel::sync
