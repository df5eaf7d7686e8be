#include "features/sync/db/schema.hpp"

#include <array>

namespace tovel::sync {
namespace {

constexpr std::string_view kV1 = R"sql(
CREATE TABLE sync_baselines (
  page BLOB NOT NULL PRIMARY KEY,
  blob BLOB NOT NULL
);
CREATE TABLE sync_page_registers (
  path TEXT NOT NULL PRIMARY KEY,
  blob BLOB NOT NULL
);
CREATE TABLE sync_identity (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  vault_id BLOB,
  wrapped_dek BLOB,
  enabled INTEGER NOT NULL DEFAULT 1,
  root BLOB,
  wrapped_root BLOB,
  key_source TEXT NOT NULL CHECK (key_source = 'derived'),
  kit_wrap BLOB,
  epoch INTEGER,
  CHECK (root IS NULL OR epoch IS NOT NULL)
);
CREATE TABLE sync_frontier (
  page BLOB NOT NULL PRIMARY KEY,
  vv BLOB NOT NULL
);
CREATE TABLE sync_frames (
  page BLOB NOT NULL,
  actor INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  frame BLOB NOT NULL,
  PRIMARY KEY (page, actor, seq)
);
CREATE TABLE page_registry (
  path TEXT NOT NULL PRIMARY KEY,
  page_id BLOB NOT NULL
);
CREATE UNIQUE INDEX idx_page_registry_page_id ON page_registry (page_id);
CREATE TABLE sync_gc (
  page BLOB NOT NULL PRIMARY KEY,
  cut BLOB NOT NULL,
  floor BLOB NOT NULL,
  state BLOB NOT NULL
);
CREATE TABLE sync_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  through INTEGER NOT NULL,
  probe_after BLOB
);
CREATE TABLE sync_register_clock (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  physical INTEGER NOT NULL,
  logical INTEGER NOT NULL
);
INSERT INTO sync_register_clock (id, physical, logical) VALUES (0, 0, 0);
CREATE TABLE sync_reports (
  page BLOB NOT NULL PRIMARY KEY,
  last_acked BLOB NOT NULL
);
CREATE TABLE sync_failures (
  page BLOB NOT NULL PRIMARY KEY,
  reason TEXT,
  sentence TEXT
);
CREATE TABLE sync_part_sessions (
  page BLOB NOT NULL,
  kind TEXT NOT NULL,
  token TEXT NOT NULL,
  sha256 BLOB NOT NULL,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  cut BLOB,
  floor BLOB,
  state BLOB,
  covered INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (page, kind)
);
CREATE TABLE sync_confirmed (
  page BLOB NOT NULL,
  actor INTEGER NOT NULL,
  through INTEGER NOT NULL,
  advisory BLOB NOT NULL,
  reship_from INTEGER,
  PRIMARY KEY (page, actor)
);
CREATE TABLE sync_adoptions (
  page BLOB NOT NULL PRIMARY KEY,
  adopted_hash INTEGER NOT NULL
);
CREATE TABLE sync_advisory_watch (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  digest INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  frames_since INTEGER NOT NULL,
  frames_now INTEGER NOT NULL
);
CREATE TABLE sync_republish (
  page BLOB NOT NULL PRIMARY KEY,
  parked INTEGER NOT NULL DEFAULT 0,
  refused_against BLOB,
  CHECK (parked = 0 OR refused_against IS NOT NULL)
);
CREATE TABLE sync_pending_moves (
  page BLOB NOT NULL PRIMARY KEY,
  from_path TEXT NOT NULL,
  mark BLOB
);
CREATE TABLE sync_pending_identity (
  path TEXT NOT NULL PRIMARY KEY,
  page BLOB NOT NULL,
  ruled TEXT
);
CREATE TABLE sync_transition_intents (
  path TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  dest TEXT
);
CREATE TABLE sync_assets (
  asset BLOB NOT NULL PRIMARY KEY,
  path TEXT NOT NULL,
  rev_counter INTEGER,
  rev_actor INTEGER,
  reg_path TEXT,
  reg_hash BLOB,
  reg_size INTEGER,
  tombstone INTEGER NOT NULL DEFAULT 0,
  blob_seal BLOB,
  blob_total_len INTEGER,
  blob_nonce BLOB,
  local_size INTEGER,
  local_mtime_ms INTEGER,
  local_hash BLOB,
  mat_counter INTEGER,
  mat_actor INTEGER,
  restore INTEGER NOT NULL DEFAULT 0,
  cause TEXT
);
CREATE INDEX idx_sync_assets_path ON sync_assets (path);
CREATE TABLE sync_asset_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  through INTEGER NOT NULL,
  fetch_from BLOB
);
CREATE TABLE sync_asset_intents (
  path TEXT NOT NULL PRIMARY KEY,
  asset BLOB NOT NULL REFERENCES sync_assets (asset) ON DELETE CASCADE,
  trashed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sync_asset_sessions (
  asset BLOB NOT NULL PRIMARY KEY,
  rev_counter INTEGER NOT NULL,
  rev_actor INTEGER NOT NULL,
  token TEXT NOT NULL,
  nonce BLOB NOT NULL,
  sha256 BLOB NOT NULL,
  total_len INTEGER NOT NULL,
  plain_hash BLOB NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  covered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sync_pending_purges (
  page BLOB NOT NULL PRIMARY KEY
);
CREATE TABLE sync_declined (
  page BLOB NOT NULL PRIMARY KEY
);
)sql";

constexpr std::string_view kV2 = R"sql(
ALTER TABLE sync_assets ADD COLUMN held_hash BLOB;
)sql";

// The cursor goes back to 0 so the relay serves the asset register again from its start: rows
// applied before this version never read their kept slot.
constexpr std::string_view kV3 = R"sql(
ALTER TABLE sync_assets ADD COLUMN kept_counter INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_actor INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_seal BLOB;
ALTER TABLE sync_assets ADD COLUMN kept_total_len INTEGER;
ALTER TABLE sync_assets ADD COLUMN kept_nonce BLOB;
UPDATE sync_asset_cursor SET through = 0;
)sql";

// The frame log becomes a table keyed by its primary key: a page's frames are then read in key
// order straight from one b-tree, where a rowid table needed an index step and a table lookup per
// frame. The rows are copied as they are; the key, its NOT NULL columns and the refusal of a frame
// without bytes stay the same. The index by actor keeps the counts and listings of one actor's
// frames off the frame bytes (the old key index was what they scanned); a write still updates two
// b-trees, as before.
constexpr std::string_view kV4 = R"sql(
CREATE TABLE sync_frames_keyed (
  page BLOB NOT NULL,
  actor INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  frame BLOB NOT NULL,
  PRIMARY KEY (page, actor, seq)
) WITHOUT ROWID;
INSERT INTO sync_frames_keyed (page, actor, seq, frame) SELECT page, actor, seq, frame FROM sync_frames;
DROP TABLE sync_frames;
ALTER TABLE sync_frames_keyed RENAME TO sync_frames;
CREATE INDEX idx_sync_frames_actor ON sync_frames (actor, page);
)sql";

constexpr std::array<Migration, 4> kMigrations{{
    {1, "sync", kV1},
    {2, "asset_held", kV2},
    {3, "asset_kept", kV3},
    {4, "frames_keyed", kV4},
}};

constexpr std::array<std::string_view, 25> kTables{
    "sync_baselines",      "sync_page_registers", "sync_identity",          "sync_frontier",
    "sync_frames",         "page_registry",       "sync_gc",                "sync_cursor",
    "sync_register_clock", "sync_reports",        "sync_failures",          "sync_part_sessions",
    "sync_confirmed",      "sync_adoptions",      "sync_advisory_watch",    "sync_republish",
    "sync_pending_moves",  "sync_pending_identity", "sync_transition_intents", "sync_assets",
    "sync_asset_cursor",   "sync_asset_intents",  "sync_asset_sessions",    "sync_pending_purges",
    "sync_declined",
};

}  // namespace

std::span<const Migration> sync_db_migrations() { return kMigrations; }

std::span<const std::string_view> sync_db_tables() { return kTables; }

}  // namespace tovel::sync
