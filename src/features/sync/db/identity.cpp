/*
 * Reads and writes the single sync_identity row, id 0, that holds a vault's id, its wrapped DEK,
 * the enabled flag and the identity root. The static read helpers work on an open connection
 * through read_row_0, so the SyncDb methods and read_sync_vault_id can share them. Writers are
 * upserts whose update touches just their own columns, except set_sync_enabled, which needs the
 * row to be there. Because the row can be filled in piece by piece, a reader treats a NULL id, DEK
 * or root as not set yet rather than as damage.
 */
#include "features/sync/db/connection.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using detail::Null;
using detail::Value;

AppError identity_error(std::string message) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(message)));
}

// A kit wrap is stored as NULL when there is none; an empty blob never stands in for it.
Value kit_wrap_value(const std::optional<Bytes>& kit_wrap) {
  if (!kit_wrap || kit_wrap->empty()) return Null{};
  // The value is a view of the caller's bytes, so kit_wrap has to outlive the execute call that
  // binds it.
  return std::span<const std::uint8_t>(*kit_wrap);
}

// Runs a one-row read of row 0 and hands the row to `read_row`; no row answers `absent`.
template <class T, class F>
Result<T> read_row_0(sqlite::Connection& conn, std::string_view sql, T absent, F&& read_row) {
  // No parameters are bound, so the SQL itself must pick row 0. The statement is gone once this
  // returns, so what read_row answers must not depend on it.
  auto stmt = bound(conn, sql, {});
  if (!stmt) return fail<T>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<T>(std::move(row.error()));
  if (!*row) return absent;
  return read_row(*stmt);
}

}  // namespace

// Empty for both a missing row and a NULL vault_id; write_identity_root and store_wrapped_dek can
// create the row without an id.
Result<std::optional<VaultId>> SyncDb::read_vault_id(sqlite::Connection& conn) {
  using Answer = std::optional<VaultId>;
  return read_row_0(conn, "SELECT vault_id FROM sync_identity WHERE id = 0", Answer(),
                    [](const sqlite::Statement& stmt) -> Result<Answer> {
                      auto bytes = stmt.column_optional_blob(0);
                      if (!bytes) return fail<Answer>(std::move(bytes.error()));
                      if (!*bytes) return Answer();
                      // std::copy does no bounds check on its target, so a blob of another length
                      // is refused before it is copied into the id.
                      if ((*bytes)->size() != 16) return fail<Answer>(identity_error("sync_identity.vault_id is not 16 bytes"));
                      VaultId id{};
                      std::copy((*bytes)->begin(), (*bytes)->end(), id.begin());
                      return Answer(id);
                    });
}

Result<std::optional<Bytes>> SyncDb::read_wrapped_dek(sqlite::Connection& conn) {
  using Answer = std::optional<Bytes>;
  return read_row_0(conn, "SELECT wrapped_dek FROM sync_identity WHERE id = 0", Answer(),
                    [](const sqlite::Statement& stmt) { return stmt.column_optional_blob(0); });
}

// A missing row counts as sync off, and a stored number other than 0 counts as on.
Result<bool> SyncDb::read_sync_enabled(sqlite::Connection& conn) {
  return read_row_0(conn, "SELECT enabled FROM sync_identity WHERE id = 0", false,
                    [](const sqlite::Statement& stmt) -> Result<bool> {
                      auto flag = stmt.column_int_strict(0);
                      if (!flag) return fail<bool>(std::move(flag.error()));
                      return *flag != 0;
                    });
}

Result<std::optional<VaultId>> SyncDb::stored_vault_id(std::string_view vault) {
  return read(vault, [](sqlite::Connection& conn) { return read_vault_id(conn); });
}

// The three fields are read over one connection in one read call. The answer is empty when the
// vault has no sync store; a store without an identity row still gives a summary, with no id, no
// DEK and enabled false.
Result<std::optional<IdentitySummary>> SyncDb::identity_summary(std::string_view vault) {
  return read_if_present(vault, [](sqlite::Connection& conn) -> Result<IdentitySummary> {
    IdentitySummary summary;
    auto vault_id = read_vault_id(conn);
    if (!vault_id) return fail<IdentitySummary>(std::move(vault_id.error()));
    summary.vault_id = *vault_id;
    auto dek = read_wrapped_dek(conn);
    if (!dek) return fail<IdentitySummary>(std::move(dek.error()));
    summary.wrapped_dek = std::move(*dek);
    auto enabled = read_sync_enabled(conn);
    if (!enabled) return fail<IdentitySummary>(std::move(enabled.error()));
    summary.enabled = *enabled;
    return summary;
  });
}

Result<std::optional<Bytes>> SyncDb::wrapped_dek(std::string_view vault) {
  return read(vault, [](sqlite::Connection& conn) { return read_wrapped_dek(conn); });
}

// An empty answer means the root or its wrapped form is missing. Once both are there, the epoch
// must be set, the root must be 16 bytes and the key source must parse, or the read fails.
Result<std::optional<IdentityRoot>> SyncDb::read_vault_root(std::string_view vault) {
  using Answer = std::optional<IdentityRoot>;
  return read(vault, [](sqlite::Connection& conn) -> Result<Answer> {
    return read_row_0(
        conn, "SELECT root, wrapped_root, key_source, kit_wrap, epoch FROM sync_identity WHERE id = 0", Answer(),
        [](const sqlite::Statement& stmt) -> Result<Answer> {
          auto root = stmt.column_optional_blob(0);
          if (!root) return fail<Answer>(std::move(root.error()));
          auto wrapped_root = stmt.column_optional_blob(1);
          if (!wrapped_root) return fail<Answer>(std::move(wrapped_root.error()));
          // A row without a root carries a key source that means nothing yet.
          if (!*root || !*wrapped_root) return Answer();
          if (stmt.column_is_null(4)) return fail<Answer>(identity_error("sync_identity holds a root with no epoch"));
          if ((*root)->size() != 16) return fail<Answer>(identity_error("sync_identity.root is not 16 bytes"));
          auto source_text = stmt.column_text_strict(2);
          if (!source_text) return fail<Answer>(std::move(source_text.error()));
          auto source = parse_key_source(*source_text);
          if (!source) return fail<Answer>(std::move(source.error()));
          auto kit_wrap = stmt.column_optional_blob(3);
          if (!kit_wrap) return fail<Answer>(std::move(kit_wrap.error()));
          auto epoch = stmt.column_int_strict(4);
          if (!epoch) return fail<Answer>(std::move(epoch.error()));
          IdentityRoot out;
          std::copy((*root)->begin(), (*root)->end(), out.root.begin());
          out.wrapped_root = std::move(**wrapped_root);
          out.key_source = *source;
          out.kit_wrap = std::move(*kit_wrap);
          out.epoch = *epoch;
          return Answer(std::move(out));
        });
  });
}

// Replaces the whole identity and turns sync on, whatever the flag was before.
Result<void> SyncDb::write_identity(std::string_view vault, const VaultId& vault_id, const Bytes& wrapped_dek,
                                    const IdentityRoot& root) {
  return write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_identity (id, vault_id, wrapped_dek, enabled, root, wrapped_root, key_source, "
                   "kit_wrap, epoch) VALUES (0, ?1, ?2, 1, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
                   "vault_id = excluded.vault_id, wrapped_dek = excluded.wrapped_dek, enabled = 1, "
                   "root = excluded.root, wrapped_root = excluded.wrapped_root, key_source = excluded.key_source, "
                   "kit_wrap = excluded.kit_wrap, epoch = excluded.epoch",
                   {blob(vault_id), std::span<const std::uint8_t>(wrapped_dek), blob(root.root),
                    std::span<const std::uint8_t>(root.wrapped_root), key_source_label(root.key_source),
                    kit_wrap_value(root.kit_wrap), root.epoch});
  });
}

// On an existing row this leaves vault_id, wrapped_dek and enabled as they are. On a new row those
// columns are not supplied and take the table's defaults.
Result<void> SyncDb::write_identity_root(std::string_view vault, const IdentityRoot& root) {
  return write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_identity (id, root, wrapped_root, key_source, kit_wrap, epoch) "
                   "VALUES (0, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET root = excluded.root, "
                   "wrapped_root = excluded.wrapped_root, key_source = excluded.key_source, "
                   "kit_wrap = excluded.kit_wrap, epoch = excluded.epoch",
                   {blob(root.root), std::span<const std::uint8_t>(root.wrapped_root), key_source_label(root.key_source),
                    kit_wrap_value(root.kit_wrap), root.epoch});
  });
}

// The 'derived' key source is written just when the row is created, so a later DEK update does not
// overwrite the source stored with a root. read_vault_root does not look at it until a root is
// there.
Result<void> SyncDb::store_wrapped_dek(std::string_view vault, const Bytes& wrapped_dek) {
  return write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_identity (id, wrapped_dek, key_source) VALUES (0, ?1, 'derived') "
                   "ON CONFLICT(id) DO UPDATE SET wrapped_dek = excluded.wrapped_dek",
                   {std::span<const std::uint8_t>(wrapped_dek)});
  });
}

// A plain UPDATE: with no identity row it changes nothing and still succeeds, and
// read_sync_enabled goes on answering false.
Result<void> SyncDb::set_sync_enabled(std::string_view vault, bool enabled) {
  return write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "UPDATE sync_identity SET enabled = ?1 WHERE id = 0", {std::int64_t{enabled ? 1 : 0}});
  });
}

// Reads the id over a connection opened here for this call instead of going through SyncDb::read.
// The connection is opened under the vault's open gate but queried after the gate call returns.
Result<std::optional<VaultId>> read_sync_vault_id(SyncDb& db, std::string_view vault) {
  using Answer = std::optional<VaultId>;
  auto path = sync_db_path(db.data_root(), vault);
  if (!path) return fail<Answer>(std::move(path.error()));
  std::optional<sqlite::Connection> conn;
  auto opened = db.with_open_gate(vault, [&]() -> Result<void> {
    auto found = db.read_only() ? open_sync_db_connection_read_only(*path) : open_sync_db_connection(*path, db.clock());
    if (!found) {
      // The error is moved out on the next line, so the result is noted first, while it is still
      // whole.
      db.exhaustion().note_sqlite_result(found);
      return fail<void>(mark_sync_store_damage(std::move(found.error())));
    }
    conn = std::move(*found);
    return {};
  });
  if (!opened) return fail<Answer>(std::move(opened.error()));
  // Opening can succeed with no connection to hand back; that is answered as no id, not as an
  // error.
  if (!conn) return Answer();
  auto id = SyncDb::read_vault_id(*conn);
  if (!id) return fail<Answer>(mark_sync_store_damage(std::move(id.error())));
  return id;
}

}  // namespace tovel::sync
