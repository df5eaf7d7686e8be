/*
 * Builds version vectors that state what this device holds, for the registry stream alone or for
 * every known page. Both queries deliver the same three values: the stored frontier, the highest
 * own seq in the frame log and the GC cut. holding_vector reads them by column offset and
 * decode_gc_cut then settles the device's own entry. The entries of other actors come from the
 * frontier unchanged.
 */
#include "features/sync/db/digest.hpp"

#include "components/sync_protocol/version_vector.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;
using detail::sync_error;
using sqlite::to_stored;

// Columns from `first`: the frontier blob, the highest own seq, the cut blob; each may be NULL.
Result<VersionVector> holding_vector(const sqlite::Statement& stmt, int first, std::uint64_t actor,
                                     std::string_view frontier_what) {
  auto frontier_bytes = stmt.column_optional_blob(first);
  if (!frontier_bytes) return fail<VersionVector>(std::move(frontier_bytes.error()));
  // Without a stored frontier the vector starts empty and can still gain the own entry below.
  VersionVector vector;
  if (*frontier_bytes) {
    auto decoded = sync_protocol::decode_version_vector(**frontier_bytes);
    if (!decoded) return fail<VersionVector>(sync_error(frontier_what, decoded.error().message()));
    vector = std::move(*decoded);
  }
  std::optional<std::uint64_t> highest;
  // The subquery gives NULL when the log holds no own frame, so the column is tested before it is
  // read as a number.
  if (!stmt.column_is_null(first + 1)) {
    auto seq = stmt.column_u64(first + 1);
    if (!seq) return fail<VersionVector>(std::move(seq.error()));
    highest = *seq;
  }
  auto cut = stmt.column_optional_blob(first + 2);
  if (!cut) return fail<VersionVector>(std::move(cut.error()));
  if (auto r = decode_gc_cut(vector, actor, highest, *cut); !r) return fail<VersionVector>(std::move(r.error()));
  return vector;
}

}  // namespace

Result<void> decode_gc_cut(VersionVector& vector, std::uint64_t actor, std::optional<std::uint64_t> highest_own_seq,
                           const std::optional<Bytes>& cut) {
  // The own entry is replaced, not merged. With a frontier entry of 15, a highest stored seq of 7
  // and a cut of 9, the result is 9.
  std::uint64_t candidate = highest_own_seq.value_or(0);
  if (cut) {
    auto decoded = sync_protocol::decode_version_vector(*cut);
    if (!decoded) return fail<void>(sync_error("decode gc cut", decoded.error().message()));
    candidate = std::max(candidate, decoded->get(actor).value_or(0));
  }
  // When neither source knows a seq, whatever entry the frontier had for this actor stays.
  if (candidate != 0) vector.entries()[actor] = candidate;
  return {};
}

// The highest own seq is the largest as an unsigned value: a negative stored integer is a seq of
// 2^63 or more and beats every non-negative one.
Result<VersionVector> page_digest_inputs(SyncDb& db, std::string_view vault, std::uint64_t actor) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<VersionVector> {
    // The CASE keeps only negative integers, and their signed maximum is also the unsigned one.
    // With 5, -3 and -1 stored it yields -1, which is 2^64-1; with no negative seq it is NULL and
    // COALESCE falls back to the plain maximum.
    auto stmt = bound(conn,
                      "SELECT (SELECT vv FROM sync_frontier WHERE page = ?2),\n"
                      "       (SELECT COALESCE(MAX(CASE WHEN seq < 0 THEN seq END), MAX(seq))\n"
                      "            FROM sync_frames WHERE page = ?2 AND actor = ?1),\n"
                      "       (SELECT cut FROM sync_gc WHERE page = ?2)",
                      {to_stored(actor), std::span<const std::uint8_t>(sync_protocol::kRegistryPageId)});
    if (!stmt) return fail<VersionVector>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<VersionVector>(std::move(row.error()));
    // A SELECT of scalar subqueries without a FROM yields one row even when all of them are empty,
    // so a missing row is an error and not an empty answer.
    if (!*row) return fail<VersionVector>(sqlite::no_rows_failure());
    return holding_vector(*stmt, 0, actor, "decode registry frontier");
  });
}

Result<std::map<PageId, VersionVector>> report_pages(SyncDb& db, std::string_view vault, std::uint64_t actor) {
  using Answer = std::map<PageId, VersionVector>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    // UNION drops duplicates, so a page found in several tables is listed once. The left joins
    // keep a page that has, say, only a GC cut, with NULL for the other values.
    auto stmt = bound(conn,
                      "WITH report_pages(page) AS (\n"
                      "    SELECT page FROM sync_frontier\n"
                      "    UNION SELECT page FROM sync_frames WHERE actor = ?1\n"
                      "    UNION SELECT page FROM sync_gc)\n"
                      "SELECT p.page, f.vv,\n"
                      "       (SELECT COALESCE(MAX(CASE WHEN seq < 0 THEN seq END), MAX(seq))\n"
                      "            FROM sync_frames s WHERE s.page = p.page AND s.actor = ?1),\n"
                      "       g.cut\n"
                      "FROM report_pages p\n"
                      "LEFT JOIN sync_frontier f ON f.page = p.page\n"
                      "LEFT JOIN sync_gc g ON g.page = p.page",
                      {to_stored(actor)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer pages;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return pages;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<Answer>(std::move(page.error()));
      // The vector columns start at 1 here because column 0 holds the page id.
      auto vector = holding_vector(*stmt, 1, actor, "decode page frontier");
      if (!vector) return fail<Answer>(std::move(vector.error()));
      pages.insert_or_assign(*page, std::move(*vector));
    }
  });
}

}  // namespace tovel::sync
