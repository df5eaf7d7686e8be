#include "features/sync/db/asset_queries.hpp"

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;
using sqlite::from_stored;

Result<std::vector<AssetRow>> read_rows(sqlite::Statement& stmt) {
  using Answer = std::vector<AssetRow>;
  Answer rows;
  for (;;) {
    auto step = stmt.step();
    if (!step) return fail<Answer>(std::move(step.error()));
    if (!*step) return rows;
    auto columns = read_asset_columns(stmt);
    if (!columns) return fail<Answer>(std::move(columns.error()));
    auto row = decode_asset_row(*columns);
    if (!row) return fail<Answer>(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

}  // namespace

bool is_live_candidate(const AssetRow& row) {
  if (!row.register_half || !row.register_half->tombstone) return true;
  return row.local && row.local->hash;
}

std::map<std::string_view, std::size_t> path_owner_indexes(std::span<const AssetRow> rows) {
  std::map<std::string_view, std::size_t> owners;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!is_live_candidate(rows[i])) continue;
    auto [it, inserted] = owners.try_emplace(rows[i].path, i);
    if (!inserted && compare_asset_revisions(rows[i], rows[it->second]) > 0) it->second = i;
  }
  return owners;
}

Result<std::vector<AssetRow>> all_assets(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<AssetRow>;
  static const std::string kAll = select_asset_columns("FROM sync_assets ORDER BY asset");
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, kAll, {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    return read_rows(*stmt);
  });
}

const std::string& live_asset_at_path_statement() {
  // Lets through tombstones with any local half; the candidate test drops those without a hash.
  static const std::string kAtPath =
      select_asset_columns("FROM sync_assets WHERE path = ?1 AND (tombstone = 0 OR local_size IS NOT NULL)");
  return kAtPath;
}

Result<std::optional<AssetRow>> live_asset_at_path(SyncDb& db, std::string_view vault, std::string_view path) {
  using Answer = std::optional<AssetRow>;
  auto rows = db.read(vault, [&](sqlite::Connection& conn) -> Result<std::vector<AssetRow>> {
    auto stmt = bound(conn, live_asset_at_path_statement(), {path});
    if (!stmt) return fail<std::vector<AssetRow>>(std::move(stmt.error()));
    return read_rows(*stmt);
  });
  if (!rows) return fail<Answer>(std::move(rows.error()));
  Answer kept;
  for (AssetRow& row : *rows) {
    if (!is_live_candidate(row)) continue;
    if (!kept || compare_asset_revisions(row, *kept) >= 0) kept = std::move(row);
  }
  return kept;
}

Result<void> apply_asset_scan(SyncDb& db, std::string_view vault, std::span<const AssetRow> rows) {
  if (rows.empty()) return {};
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    for (const AssetRow& row : rows) {
      if (auto r = store_asset_row(conn, row); !r) return r;
    }
    return {};
  });
}

Result<std::vector<AssetIntent>> asset_intents(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<AssetIntent>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT path, asset, trashed FROM sync_asset_intents ORDER BY path", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer intents;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail<Answer>(std::move(step.error()));
      if (!*step) return intents;
      auto path = detail::text_column(*stmt, 0, "path");
      if (!path) return fail<Answer>(std::move(path.error()));
      auto bytes = detail::blob_column(*stmt, 1, "asset");
      if (!bytes) return fail<Answer>(std::move(bytes.error()));
      auto trashed = detail::int_column(*stmt, 2, "trashed");
      if (!trashed) return fail<Answer>(std::move(trashed.error()));
      auto asset = asset_id_from_blob(*bytes);
      if (!asset) return fail<Answer>(std::move(asset.error()));
      intents.push_back(AssetIntent{std::move(*path), *asset, *trashed != 0});
    }
  });
}

Result<AssetTransferLookups> covered_asset_sessions(SyncDb& db, std::string_view vault, std::span<const AssetRow> rows,
                                                    std::span<const AssetIntent> intents, ActorId device_actor) {
  using Covered = std::map<AssetId, AssetRevision>;
  auto covered = db.read(vault, [&](sqlite::Connection& conn) -> Result<Covered> {
    auto stmt = bound(conn, "SELECT asset, rev_counter, rev_actor FROM sync_asset_sessions WHERE covered = 1", {});
    if (!stmt) return fail<Covered>(std::move(stmt.error()));
    Covered out;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail<Covered>(std::move(step.error()));
      if (!*step) return out;
      auto bytes = detail::blob_column(*stmt, 0, "asset");
      if (!bytes) return fail<Covered>(std::move(bytes.error()));
      auto asset = asset_id_from_blob(*bytes);
      if (!asset) return fail<Covered>(std::move(asset.error()));
      auto counter = detail::int_column(*stmt, 1, "rev_counter");
      if (!counter) return fail<Covered>(std::move(counter.error()));
      auto actor = detail::int_column(*stmt, 2, "rev_actor");
      if (!actor) return fail<Covered>(std::move(actor.error()));
      out[*asset] = AssetRevision{from_stored(*counter), from_stored(*actor)};
    }
  });
  if (!covered) return fail<AssetTransferLookups>(std::move(covered.error()));

  // The lock is gone: the rest works on the rows and intents in memory.
  AssetTransferLookups lookups;
  lookups.device_actor = device_actor;
  for (const auto& [path, index] : path_owner_indexes(rows)) lookups.live_by_path.emplace(std::string(path), rows[index].asset);
  for (const AssetIntent& intent : intents) lookups.intent_assets.insert(intent.asset);
  for (const AssetRow& row : rows) {
    if (!row.register_half) continue;
    auto it = covered->find(row.asset);
    if (it != covered->end() && it->second == row.register_half->revision) lookups.covered_assets.insert(row.asset);
  }
  return lookups;
}

}  // namespace tovel::sync
