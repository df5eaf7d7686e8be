#include "features/sync/db/registry_access.hpp"

#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::bound;
using detail::execute;
using sqlite::to_stored;

// A frame is owed when its seq is above the stream's floor: the confirmed mark, or the armed re-ship
// floor when that is lower; a stream without a confirmed row owes every frame. The floor is looked
// up once per page and the frames are asked for by index range, never joined frame by frame; seqs
// and floors compare as unsigned values (a negative integer is 2^63 or more).
std::string pending_flags_sql() {
  const std::string floor = detail::unsigned_min("through", "COALESCE(reship_from, through)");
  const std::string frames = "SELECT 1 FROM sync_frames f WHERE f.page = r.page_id AND f.actor = ?1";
  return "SELECT r.path, s.blob, CASE WHEN c.floor IS NULL THEN EXISTS (" + frames +
         ")\n"
         "    ELSE EXISTS (" +
         frames + " AND f.seq > c.floor AND (c.floor >= 0 OR f.seq < 0))\n" +
         "      OR (c.floor >= 0 AND EXISTS (" + frames +
         " AND f.seq < 0)) END\n"
         "FROM page_registry r\n"
         "LEFT JOIN sync_page_registers s ON s.path = r.path\n"
         "LEFT JOIN (SELECT page, " +
         floor + " AS floor FROM sync_confirmed WHERE actor = ?1) c ON c.page = r.page_id";
}

}  // namespace

Result<void> store_vault_id(SyncDb& db, std::string_view vault, const VaultId& vault_id) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, ?1, 'derived') "
                   "ON CONFLICT(id) DO UPDATE SET vault_id = excluded.vault_id",
                   {std::span<const std::uint8_t>(vault_id)});
  });
}

Result<bool> sync_enabled(SyncDb& db, std::string_view vault) {
  return db.read(vault, [](sqlite::Connection& conn) { return SyncDb::read_sync_enabled(conn); });
}

Result<std::vector<std::string>> registered_paths(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<std::string>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT path FROM page_registry ORDER BY path", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer paths;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return paths;
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<Answer>(std::move(path.error()));
      paths.push_back(std::move(*path));
    }
  });
}

Result<PageId> ensure_page_id(SyncDb& db, std::string_view vault, std::string_view path,
                              sync_protocol::RandomBytes& random) {
  auto found = page_id_for_path(db, vault, path);
  if (!found) return fail<PageId>(std::move(found.error()));
  if (*found) return **found;
  PageId page{};
  if (auto drawn = random.fill(page); !drawn) return fail<PageId>(random_source_error(drawn.error()));
  auto stored = db.write(vault, [&](sqlite::Connection& conn) { return upsert_registry_row(conn, path, page); });
  if (!stored) return fail<PageId>(std::move(stored.error()));
  return page;
}

Result<bool> page_is_tombstoned(SyncDb& db, std::string_view vault, const PageId& page) {
  auto path = path_for_page(db, vault, page);
  if (!path) return fail<bool>(std::move(path.error()));
  if (!*path) return false;
  auto reg = page_register(db, vault, **path);
  if (!reg) return fail<bool>(std::move(reg.error()));
  return *reg && (*reg)->deleted;
}

Result<std::vector<PendingFlag>> registry_with_pending_flags(SyncDb& db, std::string_view vault, std::uint64_t actor) {
  using Answer = std::vector<PendingFlag>;
  static const std::string sql = pending_flags_sql();
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, sql, {to_stored(actor)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer flags;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return flags;
      if (stmt->column_is_blob(1)) {
        // Only a register that decodes as a tombstone drops the path; damage keeps it listed.
        auto reg = sync_protocol::decode_page_register(stmt->column_bytes(1));
        if (reg && reg->deleted) continue;
      }
      auto path = stmt->column_text_strict(0);
      if (!path) return fail<Answer>(std::move(path.error()));
      flags.push_back(PendingFlag{std::move(*path), stmt->column_int(2) != 0});
    }
  });
}

}  // namespace tovel::sync
