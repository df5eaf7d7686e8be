/*
 * Keeps staged blob uploads in the `sync_part_sessions` table, one row per page and blob kind, so
 * that an unfinished one can be picked up again. A put writes or replaces the row, the covered
 * flag is changed on its own, and a drop removes it. Reads go through one row decoder that checks
 * sizes and encodings, and the cut and checkpoint readers are built on the single-session read for
 * compactions. Each call does its own read or write through SyncDb, and nothing is held in memory
 * between calls.
 */
#include "features/sync/db/part_sessions.hpp"

#include <algorithm>

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;

// Takes only an exact length and never pads or cuts: 31 or 33 bytes for a 32-byte hash give
// nothing, which the caller turns into an error.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const Bytes& bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A NULL column reads as absent; stored bytes must decode as a version vector.
Result<std::optional<VersionVector>> optional_vector(const sqlite::Statement& stmt, int index, std::string_view name,
                                                     std::string_view label) {
  using Answer = std::optional<VersionVector>;
  auto bytes = detail::optional_blob_column(stmt, index, name);
  if (!bytes) return fail<Answer>(std::move(bytes.error()));
  if (!*bytes) return Answer();
  auto vector = sync_protocol::decode_version_vector(**bytes);
  if (!vector) return fail<Answer>(AppError::sync("decode " + std::string(label) + ": " + vector.error().message()));
  return Answer(std::move(*vector));
}

// The column numbers follow the SELECT list in `part_session`, from token at 0 to covered at 7. A
// change to that list must be made here too, or values are read from the wrong column.
Result<StagedPartSession> read_session(const sqlite::Statement& stmt, const PageId& page, BlobKind kind) {
  auto token = detail::text_column(stmt, 0, "token");
  if (!token) return fail<StagedPartSession>(std::move(token.error()));
  auto sha256 = detail::blob_column(stmt, 1, "sha256");
  if (!sha256) return fail<StagedPartSession>(std::move(sha256.error()));
  auto nonce = detail::blob_column(stmt, 2, "nonce");
  if (!nonce) return fail<StagedPartSession>(std::move(nonce.error()));
  auto ciphertext = detail::blob_column(stmt, 3, "ciphertext");
  if (!ciphertext) return fail<StagedPartSession>(std::move(ciphertext.error()));
  auto covered = detail::int_column(stmt, 7, "covered");
  if (!covered) return fail<StagedPartSession>(std::move(covered.error()));

  // Fills the first three fields by position, so their order in the struct matters; the others are
  // set below as each one passes its check.
  StagedPartSession session{page, kind, std::move(*token)};
  auto hash = fixed<32>(*sha256);
  if (!hash) return fail<StagedPartSession>(AppError::sync("stored part session has a malformed sha256"));
  session.sha256 = *hash;
  auto seal_nonce = fixed<24>(*nonce);
  if (!seal_nonce) return fail<StagedPartSession>(AppError::sync("stored part session has a malformed nonce"));
  session.nonce = *seal_nonce;
  // Cut, floor and state may each be NULL, and that is no error at this point.
  // `part_session_checkpoint` is the one that insists on all three.
  auto cut = optional_vector(stmt, 4, "cut", "part session cut");
  if (!cut) return fail<StagedPartSession>(std::move(cut.error()));
  session.cut = std::move(*cut);
  auto floor = optional_vector(stmt, 5, "floor", "part session floor");
  if (!floor) return fail<StagedPartSession>(std::move(floor.error()));
  session.floor = std::move(*floor);
  auto state = detail::optional_blob_column(stmt, 6, "state");
  if (!state) return fail<StagedPartSession>(std::move(state.error()));
  session.state = std::move(*state);
  session.ciphertext = std::move(*ciphertext);
  // Any nonzero value counts as covered; the writers here store only 0 or 1.
  session.covered = *covered != 0;
  return session;
}

}  // namespace

// Answers the keys alone, without loading ciphertexts, in a fixed order by page and then by the
// kind's stored text. An empty table gives an empty list.
Result<std::vector<std::pair<PageId, BlobKind>>> part_session_pages(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<std::pair<PageId, BlobKind>>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page, kind FROM sync_part_sessions ORDER BY page, kind", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return out;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<Answer>(std::move(page.error()));
      auto label = detail::text_column(*stmt, 1, "kind");
      if (!label) return fail<Answer>(std::move(label.error()));
      auto kind = sync_protocol::parse_blob_kind(*label);
      // One unknown kind fails the whole listing instead of being passed over, so a caller never
      // takes a partial list for a complete one.
      if (!kind) return fail<Answer>(AppError::sync("stored part session has an unknown kind " + *label));
      out.emplace_back(*page, *kind);
    }
  });
}

Result<std::optional<StagedPartSession>> part_session(SyncDb& db, std::string_view vault, const PageId& page,
                                                      BlobKind kind) {
  using Answer = std::optional<StagedPartSession>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn,
                      "SELECT token, sha256, nonce, ciphertext, cut, floor, state, covered\n"
                      "FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
                      {blob(page), sync_protocol::blob_kind_text(kind)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    // One step is enough, since page and kind are the table's conflict key and at most one row can
    // match. No row is an empty answer, not an error.
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto session = read_session(*stmt, page, kind);
    if (!session) return fail<Answer>(std::move(session.error()));
    return Answer(std::move(*session));
  });
}

// An empty answer has two meanings: the page has no compaction session, or it has one stored
// without a cut. A caller that must tell them apart needs `part_session`.
Result<std::optional<VersionVector>> part_session_cut(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<VersionVector>;
  auto session = part_session(db, vault, page, BlobKind::Compaction);
  if (!session) return fail<Answer>(std::move(session.error()));
  if (!*session) return Answer();
  // The cut is a member of the local session, not a local itself, so it would be copied without
  // the move.
  return std::move((*session)->cut);
}

Result<std::optional<GcState>> part_session_checkpoint(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<GcState>;
  auto session = part_session(db, vault, page, BlobKind::Compaction);
  if (!session) return fail<Answer>(std::move(session.error()));
  if (!*session) return Answer();
  StagedPartSession& s = **session;
  // A GcState needs all three parts. A session with cut and floor but no state is therefore an
  // error, while a page with no session at all answers empty above.
  if (!s.cut || !s.floor || !s.state) {
    return fail<Answer>(AppError::sync("note " + page_id_debug(page) +
                                       " has an unfinished clean-up that is missing data, so it can't be finished "
                                       "on this device"));
  }
  return Answer(GcState{std::move(*s.cut), std::move(*s.floor), std::move(*s.state)});
}

Result<void> put_part_session(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind,
                              std::string_view token, const sync_protocol::Hash& sha256,
                              const sync_protocol::Nonce& nonce, sync_protocol::ByteView ciphertext,
                              const std::optional<Bytes>& cut, const std::optional<Bytes>& floor,
                              const std::optional<Bytes>& state) {
  // Absent bytes are stored as NULL so that they read back as absent. An empty blob would read
  // back as present, and the missing-data test in `part_session_checkpoint` would let it pass.
  auto optional_blob = [](const std::optional<Bytes>& bytes) -> detail::Value {
    if (!bytes) return detail::Null{};
    return blob(*bytes);
  };
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // A second put for the same page and kind replaces every other column, so nothing of the old
    // session is left: a cut left out this time overwrites the old one with NULL. Covered goes
    // back to 0 because the flag was set for the earlier token and ciphertext; a kept 1 would mark
    // the new session as covered from the start.
    return execute(conn,
                   "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext, cut, floor, state, "
                   "covered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0) ON CONFLICT (page, kind) DO UPDATE SET "
                   "token = excluded.token, sha256 = excluded.sha256, nonce = excluded.nonce, "
                   "ciphertext = excluded.ciphertext, cut = excluded.cut, floor = excluded.floor, "
                   "state = excluded.state, covered = 0",
                   {blob(page), sync_protocol::blob_kind_text(kind), token, blob(sha256), blob(nonce), ciphertext,
                    optional_blob(cut), optional_blob(floor), optional_blob(state)});
  });
}

Result<void> drop_part_session(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Removes only the given kind, so a session of another kind for the same page stays. A missing
    // row is no error in SQL, so dropping twice is harmless.
    return execute(conn, "DELETE FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
                   {blob(page), sync_protocol::blob_kind_text(kind)});
  });
}

Result<void> set_part_session_covered(SyncDb& db, std::string_view vault, const PageId& page, BlobKind kind,
                                      bool covered) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Changes the flag alone and leaves token, ciphertext and vectors as they are. It never
    // creates a row: for a page without a session the update matches nothing. A later put clears
    // the flag, so it must be set after the put it refers to.
    return execute(conn, "UPDATE sync_part_sessions SET covered = ?3 WHERE page = ?1 AND kind = ?2",
                   {blob(page), sync_protocol::blob_kind_text(kind), std::int64_t{covered ? 1 : 0}});
  });
}

}  // namespace tovel::sync
