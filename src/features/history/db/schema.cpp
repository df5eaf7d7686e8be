/*
 * Holds the SQL of the history store as two ordered migrations and hands them out as one read-only
 * list. Version 1 creates pages, content and per-page revisions; version 2 drops all of that and
 * builds tables whose records are keyed by plane, actor and seq. One history_records table carries
 * four kinds of row, and its CHECK clauses decide which columns each kind must fill or leave null.
 * Its stored shown_at_ms column takes at_ms, or minted_at_ms when at_ms is null, and the timeline
 * reads sort by it. Cursor, part-session, delete, skipped and paused state sit in tables of their
 * own.
 */
#include "features/history/db/schema.hpp"

#include <array>
#include <string_view>

namespace tovel::history {
namespace {

// Kept only so that V2 has something to drop: a store written by the first
// per-page layout opens empty at version 2.
constexpr std::string_view kV1History = R"sql(
CREATE TABLE history_pages (
  id BLOB NOT NULL PRIMARY KEY,
  path TEXT,
  retired_path TEXT,
  retired_at_ms INTEGER,
  mark_content BLOB,
  mark_provenance TEXT,
  mark_source_page BLOB,
  mark_source_seq INTEGER,
  CHECK ((path IS NULL) = (retired_path IS NOT NULL) AND (retired_path IS NULL) = (retired_at_ms IS NULL)),
  CHECK ((mark_content IS NULL) = (mark_provenance IS NULL))
);
CREATE UNIQUE INDEX history_pages_by_live_path ON history_pages (path) WHERE path IS NOT NULL;
CREATE TABLE history_content (
  hash BLOB NOT NULL PRIMARY KEY,
  bytes BLOB NOT NULL,
  utf8 INTEGER NOT NULL CHECK (utf8 IN (0, 1))
);
CREATE TABLE history_revisions (
  page BLOB NOT NULL REFERENCES history_pages (id),
  seq INTEGER NOT NULL,
  minted_at_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  actors BLOB NOT NULL,
  content BLOB REFERENCES history_content (hash),
  frontier BLOB,
  lineage BLOB,
  label TEXT,
  PRIMARY KEY (page, seq)
);
CREATE INDEX history_revisions_by_time ON history_revisions (minted_at_ms, page, seq);
CREATE INDEX history_revisions_by_content ON history_revisions (content);
)sql";

// Every row keyed by its coordinate on the shared history plane. V1's rows
// carry a per-page sequence from which no coordinate can be derived, so none
// is copied. Actors are 8-byte big-endian BLOBs so that ORDER BY actor is the
// unsigned order; an INTEGER (or text) actor would sort differently.
constexpr std::string_view kV2HistoryPlane = R"sql(
DROP INDEX history_revisions_by_content;
DROP INDEX history_revisions_by_time;
DROP TABLE history_revisions;
DROP INDEX history_pages_by_live_path;
DROP TABLE history_pages;
DROP TABLE history_content;

CREATE TABLE history_pages (
  id BLOB NOT NULL PRIMARY KEY,
  path TEXT,
  retired_path TEXT,
  retired_at_ms INTEGER,
  display_path TEXT,
  mark_content BLOB,
  mark_provenance TEXT,
  mark_source_page BLOB,
  mark_source_actor BLOB,
  mark_source_seq INTEGER,
  CHECK ((mark_content IS NULL) = (mark_provenance IS NULL)),
  CHECK ((retired_path IS NULL) = (retired_at_ms IS NULL) AND (path IS NULL OR retired_path IS NULL))
);
CREATE UNIQUE INDEX history_pages_by_live_path ON history_pages (path) WHERE path IS NOT NULL;

CREATE TABLE history_aliases (
  alias BLOB NOT NULL PRIMARY KEY,
  canonical BLOB NOT NULL
);

CREATE TABLE history_bindings (
  generation BLOB NOT NULL,
  page_id BLOB NOT NULL,
  page BLOB NOT NULL,
  PRIMARY KEY (generation, page_id, page)
);

CREATE TABLE history_content (
  hash BLOB NOT NULL PRIMARY KEY,
  bytes BLOB NOT NULL,
  utf8 INTEGER NOT NULL CHECK (utf8 IN (0, 1))
);

CREATE TABLE history_records (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL CHECK (typeof(actor) = 'blob' AND length(actor) = 8),
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('revision', 'checkpoint', 'forget', 'bind')),
  page BLOB NOT NULL REFERENCES history_pages (id),
  minted_at_ms INTEGER NOT NULL,
  at_ms INTEGER,
  shown_at_ms INTEGER GENERATED ALWAYS AS (COALESCE(at_ms, minted_at_ms)) STORED,
  own INTEGER NOT NULL CHECK (own IN (0, 1)),
  shared INTEGER NOT NULL CHECK (shared IN (0, 1, 2)),
  nonce BLOB,
  path TEXT,
  revision_kind TEXT,
  actors BLOB,
  provenance TEXT,
  source_page BLOB,
  source_actor BLOB,
  source_seq INTEGER,
  content BLOB REFERENCES history_content (hash),
  content_state TEXT CHECK (content_state IN ('present', 'none', 'owed')),
  blob BLOB,
  blob_len INTEGER,
  blob_sha BLOB,
  blob_nonce BLOB,
  blob_missing INTEGER NOT NULL DEFAULT 0 CHECK (blob_missing IN (0, 1)),
  checkpoint_id BLOB,
  label TEXT CHECK (label <> ''),
  generation BLOB,
  page_id BLOB,
  PRIMARY KEY (plane, actor, seq),
  CHECK ((nonce IS NOT NULL) = (shared = 0)),
  CHECK ((content IS NOT NULL) = (content_state IS 'present')),
  CHECK (content_state IS NOT 'owed'
         OR (blob IS NOT NULL AND blob_len IS NOT NULL AND blob_sha IS NOT NULL AND blob_nonce IS NOT NULL)),
  CHECK (blob_missing = 0 OR content_state IS 'owed'),
  CHECK ((source_page IS NULL) = (source_actor IS NULL) AND (source_actor IS NULL) = (source_seq IS NULL)),
  CHECK (kind IS NOT 'revision'
         OR (path IS NOT NULL AND revision_kind IS NOT NULL AND actors IS NOT NULL AND provenance IS NOT NULL
             AND content_state IS NOT NULL AND at_ms IS NULL AND checkpoint_id IS NULL AND label IS NULL
             AND generation IS NULL AND page_id IS NULL)),
  CHECK (kind IS NOT 'checkpoint'
         OR (path IS NULL AND revision_kind IS NULL AND actors IS NULL AND provenance IS NULL
             AND content_state IS NOT NULL AND at_ms IS NOT NULL AND checkpoint_id IS NOT NULL
             AND source_page IS NULL AND generation IS NULL AND page_id IS NULL)),
  CHECK (kind NOT IN ('forget', 'bind')
         OR (path IS NULL AND revision_kind IS NULL AND actors IS NULL AND provenance IS NULL
             AND content_state IS NULL AND at_ms IS NULL AND checkpoint_id IS NULL AND label IS NULL
             AND source_page IS NULL AND blob IS NULL)),
  CHECK ((kind IS 'bind') = (generation IS NOT NULL) AND (kind IS 'bind') = (page_id IS NOT NULL))
);
CREATE INDEX history_records_by_page ON history_records (page, shown_at_ms, actor, seq);
CREATE INDEX history_records_by_content ON history_records (content);
CREATE INDEX history_records_by_shared ON history_records (plane, shared, actor, seq);
CREATE INDEX history_records_by_checkpoint ON history_records (page, kind, checkpoint_id);
CREATE INDEX history_records_by_actor ON history_records (actor, seq);

CREATE TABLE history_cursor (
  plane BLOB NOT NULL PRIMARY KEY,
  after INTEGER NOT NULL CHECK (after >= 0)
);

CREATE TABLE history_part_sessions (
  plane BLOB NOT NULL,
  blob BLOB NOT NULL,
  token BLOB,
  total_len INTEGER,
  sha256 BLOB,
  nonce BLOB,
  sent_through INTEGER,
  PRIMARY KEY (plane, blob)
);

CREATE TABLE history_relay_deletes (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL,
  seq INTEGER NOT NULL,
  gate_actor BLOB,
  gate_seq INTEGER,
  PRIMARY KEY (plane, actor, seq),
  CHECK ((gate_actor IS NULL) = (gate_seq IS NULL))
);

CREATE TABLE history_skipped (
  plane BLOB NOT NULL,
  actor BLOB NOT NULL,
  seq INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('unreadable', 'undecodable')),
  nonce BLOB,
  blob BLOB,
  ciphertext BLOB,
  PRIMARY KEY (plane, actor, seq),
  CHECK (reason IS NOT 'undecodable' OR (nonce IS NOT NULL AND ciphertext IS NOT NULL))
);

CREATE TABLE history_paused (
  plane BLOB NOT NULL PRIMARY KEY,
  reason TEXT NOT NULL CHECK (reason IN ('quota', 'capped', 'update')),
  since_ms INTEGER NOT NULL
);
)sql";

// Each entry pairs a version with a name and its SQL, in ascending order. A third migration needs
// the array size, a new entry and kHistorySchemaVersion in the header changed together. Order
// inside the V2 text matters too: history_revisions goes before the pages and content tables it
// references. Its CHECKs compare with IS because a CHECK that evaluates to NULL passes in SQLite:
// with content set and content_state null, IS 'present' gives 0 and the row is refused, while a
// plain = would give NULL and let it in.
constexpr std::array<Migration, 2> kHistoryMigrations{{
    {1, "history", kV1History},
    {2, "history_plane", kV2HistoryPlane},
}};

}  // namespace

// The span points at a constexpr array with static storage, so callers may keep it for the life of
// the program and need not copy or free anything. Reading the entries from first to last gives the
// order in which they must be applied: V2 begins with DROP statements without IF EXISTS, so it
// fails on a store where V1 has not run. A worked row for V2: a checkpoint with at_ms 500 and
// minted_at_ms 900 is shown at 500, whereas a revision minted at 900 must have a null at_ms and is
// shown at 900.
std::span<const Migration> history_db_migrations() { return kHistoryMigrations; }

}  // namespace tovel::history
