/*
 * Keeps one GC row per page in sync_gc and vets the compactions a relay serves. A row holds a cut,
 * a floor and an encoded state; advance_gc_checkpoint writes it, while gc_checkpoint and gc_state
 * read it back through one shared decoder. Reads decode the two vectors but leave the state as raw
 * bytes, which a caller turns into a snapshot with decode_gc_checkpoint. For a served compaction,
 * check_compaction_cut works on the sealed form and decode_compaction_blob on the bytes once they
 * are unsealed.
 */
#include "features/sync/db/gc.hpp"

#include <string>

#include "components/sync_protocol/engine_state.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using detail::sync_error;

// Decodes the cut, then the floor, of a checkpoint row whose first two columns hold them.
Result<GcCheckpoint> read_cut_and_floor(const sqlite::Statement& stmt) {
  // The statement must already stand on a row, and its SELECT must list cut and floor first. When
  // both are damaged, the cut is the one reported.
  auto cut_bytes = stmt.column_blob_strict(0);
  if (!cut_bytes) return fail<GcCheckpoint>(std::move(cut_bytes.error()));
  auto cut = sync_protocol::decode_version_vector(*cut_bytes);
  if (!cut) return fail<GcCheckpoint>(sync_error("corrupt gc cut", cut.error().message()));
  auto floor_bytes = stmt.column_blob_strict(1);
  if (!floor_bytes) return fail<GcCheckpoint>(std::move(floor_bytes.error()));
  auto floor = sync_protocol::decode_version_vector(*floor_bytes);
  if (!floor) return fail<GcCheckpoint>(sync_error("corrupt gc floor", floor.error().message()));
  return GcCheckpoint{std::move(*cut), std::move(*floor)};
}

// Decoding and validation take separate texts, so an error can tell bytes that do not parse from a
// state that parses but breaks the engine's rules. decode_gc_checkpoint passes the same text for
// both, and just the detail after it differs.
Result<sync_engine::EngineSnapshot> decode_state(const Bytes& bytes, std::string_view undecodable,
                                                 std::string_view invalid) {
  auto state = sync_protocol::decode_compaction_state(bytes);
  if (!state) return fail<sync_engine::EngineSnapshot>(sync_error(undecodable, state.error().message()));
  if (auto valid = sync_protocol::validate_engine_state(*state); !valid) {
    return fail<sync_engine::EngineSnapshot>(sync_error(invalid, sync_protocol::message(valid.error())));
  }
  return std::move(*state);
}

}  // namespace

// std::to_string prints each byte as a decimal number: bytes 0, 17 and 255 come out as "0, 17,
// 255".
std::string page_id_debug(const PageId& page) {
  std::string out = "PageId([";
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(page[i]);
  }
  return out + "])";
}

// An empty floor passes, and so does a coordinate of 0. With a window of 64, seq 128 passes, while
// 130 leaves a remainder of 2 and fails.
Result<void> check_gc_floor_aligned(const VersionVector& floor) {
  for (const auto& [actor, seq] : floor.entries()) {
    if (seq % kGcLeafWindow != 0) {
      return fail<void>(AppError::sync("corrupt gc checkpoint: floor coordinate (" + std::to_string(actor) + "," +
                                       std::to_string(seq) + ") is not leaf-aligned"));
    }
  }
  return {};
}

Result<sync_engine::EngineSnapshot> decode_gc_checkpoint(const Bytes& state) {
  return decode_state(state, "corrupt gc checkpoint", "corrupt gc checkpoint");
}

Result<CutCompaction> check_compaction_cut(ServedCompaction served, const PageId& page) {
  if (!served.cut) {
    return fail<CutCompaction>(
        AppError::sync("relay served page " + page_id_debug(page) + " a compaction blob with no cut"));
  }
  return CutCompaction{std::move(*served.cut), served.nonce, std::move(served.sealed)};
}

Result<sync_engine::EngineSnapshot> decode_compaction_blob(const Bytes& bytes) {
  return decode_state(bytes, "compaction blob undecodable", "relay served a malformed compaction");
}

// The stored row is read and replaced inside one write call, so the comparison and the update work
// on the same connection. A stored cut of {1: 150, 2: 60} turns away a new {1: 200, 2: 50}: actor
// 1 moved ahead, but actor 2 would fall back.
Result<bool> advance_gc_checkpoint(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& cut,
                                   const VersionVector& floor, const Bytes& state) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<bool> {
    auto stmt = bound(conn, "SELECT cut, floor FROM sync_gc WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<bool>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<bool>(std::move(row.error()));
    VersionVector joined_floor = floor;
    if (*row) {
      auto stored = read_cut_and_floor(*stmt);
      if (!stored) return fail<bool>(std::move(stored.error()));
      // A state taken at a cut below the stored one would be filed under a cut whose frames the
      // earlier turnover may already have pruned: the stored checkpoint stands.
      if (!sync_protocol::covers(cut, stored->cut)) return false;
      // Joining takes the higher seq per actor, so a stored floor does not go down: stored {1:
      // 128} and new {1: 64, 2: 64} give {1: 128, 2: 64}.
      sync_protocol::join_version_vectors(joined_floor, stored->floor);
    }
    // Ends the SELECT before the upsert changes the row it was standing on.
    if (auto r = stmt->reset(); !r) return fail<bool>(std::move(r.error()));
    // Named buffers, because the spans bound below point into them and need them alive until
    // execute returns.
    const Bytes cut_bytes = sync_protocol::encode_version_vector(cut);
    const Bytes floor_bytes = sync_protocol::encode_version_vector(joined_floor);
    auto stored = execute(conn,
                          "INSERT INTO sync_gc (page, cut, floor, state) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(page) DO "
                          "UPDATE SET cut = excluded.cut, floor = excluded.floor, state = excluded.state",
                          {blob(page), std::span<const std::uint8_t>(cut_bytes),
                           std::span<const std::uint8_t>(floor_bytes), std::span<const std::uint8_t>(state)});
    if (!stored) return fail<bool>(std::move(stored.error()));
    return true;
  });
}

Result<std::optional<GcCheckpoint>> SyncDb::gc_checkpoint(std::string_view vault, const PageId& page) {
  using Answer = std::optional<GcCheckpoint>;
  return read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT cut, floor FROM sync_gc WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto checkpoint = read_cut_and_floor(*stmt);
    if (!checkpoint) return fail<Answer>(std::move(checkpoint.error()));
    return Answer(std::move(*checkpoint));
  });
}

Result<std::optional<GcState>> SyncDb::gc_state(std::string_view vault, const PageId& page) {
  using Answer = std::optional<GcState>;
  return read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT cut, floor, state FROM sync_gc WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto checkpoint = read_cut_and_floor(*stmt);
    if (!checkpoint) return fail<Answer>(std::move(checkpoint.error()));
    auto state = stmt->column_blob_strict(2);
    if (!state) return fail<Answer>(std::move(state.error()));
    return Answer(GcState{std::move(checkpoint->cut), std::move(checkpoint->floor), std::move(*state)});
  });
}

// A page without a checkpoint accepts whatever cut is served. This is a read of its own;
// advance_gc_checkpoint compares again within its write.
Result<bool> SyncDb::cut_covers_checkpoint(std::string_view vault, const PageId& page,
                                           const VersionVector& served_cut) {
  auto stored = gc_checkpoint(vault, page);
  if (!stored) return fail<bool>(std::move(stored.error()));
  return !*stored || sync_protocol::covers(served_cut, (*stored)->cut);
}

}  // namespace tovel::sync
