/*
 * Reads and writes the account database: the account row, vault roots, refused lineage, pending
 * rewraps, the recovery kit and the history seq floors. Operations that take the store run through
 * with_store, which holds the lock for one body and reports writes afterwards; set_vault_root
 * holds the lock itself and calls the helpers that take a bare connection. Rows that belong to an
 * account are matched in SQL against the email of the account row with id 0, so changing that
 * email changes which rows are visible. A credential change is opened on the account row, its
 * rewraps are staged and marked in pending_rewrap, and finish or settle closes it.
 */
#include "features/sync/account/records.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "components/sync_protocol/encoding.hpp"

namespace tovel::sync {
namespace {

// Lets a caller name T and return an error where the return type is a Result that std::unexpected
// must convert to.
template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// Runs `body` on the held connection; a write's outcome goes to the disk-full monitor once the lock
// is released.
template <class F>
auto with_store(AccountStore& store, bool write, F&& body) -> decltype(body(std::declval<sqlite::Connection&>())) {
  using R = decltype(body(std::declval<sqlite::Connection&>()));
  // The inner lambda is there for its scope: `held` is destroyed when it returns, so note_write
  // below runs without the lock. A write that could not get the lock is reported too.
  R result = [&]() -> R {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    return body(**held);
  }();
  if (write) store.note_write(result);
  return result;
}

// Copies a stored blob into a fixed id. A length other than 16 is an account data error with the
// caller's message; nothing is padded or cut.
Result<Id16> id16(std::span<const std::uint8_t> bytes, std::string_view message) {
  if (bytes.size() != 16) return fail<Id16>(account_data_error(std::string(message)));
  Id16 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// NULL gives none, while a value that column_u64 refuses is an error, so a caller can tell "not
// set" from "unreadable".
Result<std::optional<std::uint64_t>> optional_u64(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return std::optional<std::uint64_t>();
  auto value = stmt.column_u64(index);
  if (!value) return fail<std::optional<std::uint64_t>>(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

// Prepares, binds and runs one statement. Leave `bind` out for SQL without parameters; a bind
// failure returns before anything is executed.
Result<void> run_bound(sqlite::Connection& conn, std::string_view sql,
                       const std::function<Result<void>(sqlite::Statement&)>& bind = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail<void>(std::move(stmt.error()));
  if (bind) {
    if (auto r = bind(*stmt); !r) return r;
  }
  return stmt->run();
}

// A single unsigned value of the first row, or `fallback` without a row.
Result<std::uint64_t> single_u64(sqlite::Connection& conn, std::string_view sql, std::uint64_t fallback) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail<std::uint64_t>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<std::uint64_t>(std::move(row.error()));
  // Only a missing row yields the fallback; a failed step has already returned its error.
  if (!*row) return fallback;
  return stmt->column_u64(0);
}

// Stores an empty span as NULL, so "no bytes" has one form in the column instead of two.
Result<void> bind_blob_or_null(sqlite::Statement& stmt, int index, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return stmt.bind_null(index);
  return stmt.bind_blob(index, bytes);
}

// Drops the root's refused generations at or below `epoch`; artifacts of other forms stay.
Result<void> settle_refused_generations(sqlite::Connection& conn, const Id16& root, std::uint64_t epoch) {
  // The whole list is collected before the first delete, so no select is stepping through the
  // table while its rows go.
  auto artifacts = refused_lineage(conn, root);
  if (!artifacts) return fail<void>(std::move(artifacts.error()));
  for (const Blob& bytes : *artifacts) {
    auto artifact = decode_refused_artifact(bytes);
    // An artifact that does not decode is kept, not treated as a failure.
    if (!artifact) continue;
    const auto* generation = std::get_if<RefusedGeneration>(&artifact->value);
    // The bound is inclusive: with `epoch` 5, refused generations of epochs 3 and 5 are deleted
    // and one of epoch 6 stays. Refused roots have no epoch and stay too.
    if (generation == nullptr || generation->epoch > epoch) continue;
    auto r = run_bound(conn,
                       "DELETE FROM refused_lineage WHERE root = ?1 AND artifact = ?2 AND email = "
                       "(SELECT email FROM account WHERE id = 0)",
                       [&](sqlite::Statement& s) -> Result<void> {
                         if (auto b = s.bind_blob(1, root); !b) return b;
                         return s.bind_blob(2, bytes);
                       });
    if (!r) return r;
  }
  return {};
}

}  // namespace

// Writes a tag byte and then the fields: 0 with the epoch as a varint and the 16-byte generation,
// or 1 with the 16-byte root. The bytes are also the key by which settle_refused_generations
// deletes a row, so changing the layout would affect rows already stored.
Blob encode_refused_artifact(const RefusedArtifact& artifact) {
  sync_protocol::Writer w;
  if (const auto* generation = std::get_if<RefusedGeneration>(&artifact.value)) {
    w.u8(0);
    w.varint(generation->epoch);
    w.fixed(generation->generation);
  } else {
    w.u8(1);
    w.fixed(std::get<RefusedRoot>(artifact.value).root);
  }
  return std::move(w).take();
}

// Reverses encode_refused_artifact. An unknown tag, short input or trailing bytes all give none.
std::optional<RefusedArtifact> decode_refused_artifact(std::span<const std::uint8_t> bytes) {
  sync_protocol::Reader r(bytes);
  const std::uint8_t tag = r.u8();
  RefusedArtifact out;
  if (tag == 0) {
    RefusedGeneration generation;
    generation.epoch = r.varint();
    generation.generation = r.fixed<16>();
    out.value = generation;
  } else if (tag == 1) {
    out.value = RefusedRoot{r.fixed<16>()};
  } else {
    return std::nullopt;
  }
  // The reads above are not checked one by one; this single test covers them all, so `out` must
  // not be used before it. With tag 1, exactly 17 bytes pass.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> account_email(AccountStore& store) {
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.prepare("SELECT email FROM account WHERE id = 0");
    if (!stmt) return fail<std::optional<std::string>>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<std::optional<std::string>>(std::move(row.error()));
    // A missing account row gives none, as a success.
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
  });
}

// The epoch is 0 until set_key_epoch has written the row, so a caller cannot tell "never set" from
// a stored 0.
Result<std::uint64_t> account_key_epoch(AccountStore& store) {
  return with_store(store, false, [](sqlite::Connection& conn) {
    return single_u64(conn, "SELECT key_epoch FROM account_key_epoch WHERE id = 0", 0);
  });
}

Result<void> set_kdf_version(AccountStore& store, std::uint8_t version) {
  // The id is not used; only a failure to get it matters, and it stops the write. It is asked for
  // before with_store takes the lock.
  if (auto id = store.device_actor_id(); !id) return fail<void>(std::move(id.error()));
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn, "UPDATE account SET kdf_version = ?1 WHERE id = 0",
                     [&](sqlite::Statement& s) { return s.bind(1, std::int64_t{version}); });
  });
}

// An UPDATE that matches no row still succeeds, so without an account row this returns success and
// stores nothing.
Result<void> set_bound_origin(AccountStore& store, std::string_view origin) {
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn, "UPDATE account SET bound_origin = ?1 WHERE id = 0",
                     [&](sqlite::Statement& s) { return s.bind(1, origin); });
  });
}

// Looks up the row of one local vault as the signed-in account sees it. A row with a NULL email
// belongs to no account and is visible to whichever is signed in; a row of another account reads
// as none. With no email on the account row the comparison is never true, and only the unowned
// rows are left.
Result<std::optional<VaultRootRow>> vault_root(AccountStore& store, std::string_view local_vault_id) {
  using Out = Result<std::optional<VaultRootRow>>;
  return with_store(store, false, [&](sqlite::Connection& conn) -> Out {
    auto stmt = conn.prepare(
        "SELECT root, wrapped_root, generation, key_source, epoch, kit_wrap, kit_rotation FROM vault_roots "
        "WHERE local_vault_id = ?1 AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0))");
    if (!stmt) return fail<std::optional<VaultRootRow>>(std::move(stmt.error()));
    if (auto r = stmt->bind(1, local_vault_id); !r) return fail<std::optional<VaultRootRow>>(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return fail<std::optional<VaultRootRow>>(std::move(row.error()));
    if (!*row) return std::optional<VaultRootRow>();
    VaultRootRow out;
    out.local_vault_id = std::string(local_vault_id);
    // A malformed column fails the whole read, so a caller never gets a partly filled row.
    auto root = id16(stmt->column_bytes(0), "a stored RootId is not 16 bytes");
    if (!root) return fail<std::optional<VaultRootRow>>(std::move(root.error()));
    out.root = *root;
    out.wrapped_root = stmt->column_bytes(1);
    auto generation = id16(stmt->column_bytes(2), "a stored generation id is not 16 bytes");
    if (!generation) return fail<std::optional<VaultRootRow>>(std::move(generation.error()));
    out.generation = *generation;
    auto source = parse_key_source(stmt->column_text(3));
    if (!source) return fail<std::optional<VaultRootRow>>(std::move(source.error()));
    out.key_source = *source;
    auto epoch = stmt->column_u64(4);
    if (!epoch) return fail<std::optional<VaultRootRow>>(std::move(epoch.error()));
    out.epoch = *epoch;
    out.kit_wrap = stmt->column_bytes(5);
    // NULL is a normal value here: set_vault_root stores it whenever the row has no kit wrap.
    auto rotation = optional_u64(*stmt, 6);
    if (!rotation) return fail<std::optional<VaultRootRow>>(std::move(rotation.error()));
    out.kit_rotation = *rotation;
    return std::optional<VaultRootRow>(std::move(out));
  });
}

// Stores the vault's root for the signed-in account, then drops the refusals it makes obsolete.
// Another account's row is left alone and reported as an error.
Result<void> set_vault_root(AccountStore& store, const VaultRootRow& row) {
  // One hold of the lock for every step, without a transaction: a later step's failure leaves the
  // upsert in place.
  auto held = store.lock();
  if (!held) return fail<void>(std::move(held.error()));
  sqlite::Connection& conn = **held;

  // Read before the upsert, which overwrites the root; afterwards the old value could not be
  // compared or cleaned up.
  auto prior = vault_root_id(conn, row.local_vault_id);
  if (!prior) return fail<void>(std::move(prior.error()));

  // When the WHERE of the upsert is false, SQLite skips the row without an error. The change
  // counter is what tells that apart: it moves by one for an insert or update and stays put for a
  // row owned by another account.
  const std::int64_t before = conn.total_changes();
  Result<void> upsert = run_bound(
      conn,
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, kit_wrap, "
      "kit_rotation, email) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, (SELECT email FROM account WHERE id = 0)) "
      "ON CONFLICT (local_vault_id) DO UPDATE SET root = excluded.root, wrapped_root = excluded.wrapped_root, "
      "generation = excluded.generation, key_source = excluded.key_source, epoch = excluded.epoch, "
      "kit_wrap = excluded.kit_wrap, kit_rotation = excluded.kit_rotation, email = excluded.email "
      "WHERE vault_roots.email IS NULL OR vault_roots.email = excluded.email",
      [&](sqlite::Statement& s) -> Result<void> {
        Result<void> r = s.bind(1, std::string_view(row.local_vault_id));
        if (r) r = s.bind_blob(2, row.root);
        if (r) r = s.bind_blob(3, row.wrapped_root);
        if (r) r = s.bind_blob(4, row.generation);
        if (r) r = s.bind(5, key_source_label(row.key_source));
        if (r) r = s.bind_u64(6, row.epoch);
        if (r) r = bind_blob_or_null(s, 7, row.kit_wrap);
        // A rotation is stored only along with a kit wrap. With an empty wrap and rotation 4,
        // columns 7 and 8 both become NULL.
        if (r) r = row.kit_wrap.empty() || !row.kit_rotation ? s.bind_null(8) : s.bind_u64(8, *row.kit_rotation);
        return r;
      });
  const bool changed = upsert && conn.total_changes() != before;
  // The monitor keeps its own lock and never calls back into this store.
  store.note_write(upsert);
  if (!upsert) return upsert;
  // Nothing was written because the row has another account's email. This must return before the
  // cleanup below, which would otherwise delete refusals for a root that was not stored.
  if (!changed) {
    return fail<void>(AppError::sync(
        "this vault is synced by another account on this device. Sign in as that account to sync it (" +
        row.local_vault_id + ")"));
  }

  Result<void> settled = settle_refused_generations(conn, row.root, row.epoch);
  // The old root's refusals are cleared only when the vault moved to a different root. This has to
  // follow the upsert: before it, this vault's own row would still hold the old root and
  // clear_refused_lineage would delete nothing.
  if (settled && *prior && !std::ranges::equal(**prior, row.root)) {
    if (auto prior_root = id16(**prior, "a stored RootId is not 16 bytes")) {
      settled = clear_refused_lineage(conn, *prior_root);
    } else {
      settled = fail<void>(std::move(prior_root.error()));
    }
  }
  // The cleanup is reported as a write of its own. If it fails, the caller gets an error although
  // the new root is already stored; calling again with the same row repeats the upsert and the
  // settling, but the prior root then equals the new one and its refusals are not cleared.
  store.note_write(settled);
  return settled;
}

// Takes the connection, not the store, so that set_vault_root can call it under the lock it
// already holds. It returns the raw blob without a length check; the caller passes it through id16
// when it needs an id.
Result<std::optional<Blob>> vault_root_id(sqlite::Connection& conn, std::string_view local_vault_id) {
  auto stmt = conn.prepare(
      "SELECT root FROM vault_roots WHERE local_vault_id = ?1 AND "
      "(email IS NULL OR email = (SELECT email FROM account WHERE id = 0))");
  if (!stmt) return fail<std::optional<Blob>>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, local_vault_id); !r) return fail<std::optional<Blob>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<Blob>>(std::move(row.error()));
  if (!*row) return std::optional<Blob>();
  return std::optional<Blob>(stmt->column_bytes(0));
}

// Returns the signed-in account's artifacts for the root, undecoded and in no set order. Without
// an email on the account row nothing matches and the list is empty.
Result<std::vector<Blob>> refused_lineage(sqlite::Connection& conn, const Id16& root) {
  auto stmt = conn.prepare(
      "SELECT artifact FROM refused_lineage WHERE root = ?1 AND email = (SELECT email FROM account WHERE id = 0)");
  if (!stmt) return fail<std::vector<Blob>>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, root); !r) return fail<std::vector<Blob>>(std::move(r.error()));
  std::vector<Blob> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<std::vector<Blob>>(std::move(row.error()));
    if (!*row) return out;
    out.push_back(stmt->column_bytes(0));
  }
}

// Deletes the root's refusals only once no vault visible to the signed-in account uses it. If two
// vaults share a root and one moves away, the NOT EXISTS keeps the refusals until the other has
// moved as well. Keeping them is a success, not an error.
Result<void> clear_refused_lineage(sqlite::Connection& conn, const Id16& root) {
  return run_bound(conn,
                   "DELETE FROM refused_lineage WHERE root = ?1 AND email = (SELECT email FROM account WHERE id = 0) "
                   "AND NOT EXISTS (SELECT 1 FROM vault_roots WHERE root = ?1 AND "
                   "(email IS NULL OR email = (SELECT email FROM account WHERE id = 0)))",
                   [&](sqlite::Statement& s) { return s.bind_blob(1, root); });
}

// Lists every staged rewrap, whichever have been put already; callers look at put_done. The table
// has no account filter here, and one malformed id fails the whole list.
Result<std::vector<PendingRewrap>> pending_rewraps(AccountStore& store) {
  using Out = std::vector<PendingRewrap>;
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<Out> {
    auto stmt = conn.prepare(
        "SELECT local_vault_id, vault_id, new_wrapped, put_done, root, new_wrapped_root FROM pending_rewrap "
        "ORDER BY local_vault_id");
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    Out out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Out>(std::move(row.error()));
      if (!*row) return out;
      PendingRewrap item;
      item.local_vault_id = stmt->column_text(0);
      auto vault = id16(stmt->column_bytes(1), "pending_rewrap.vault_id is not 16 bytes");
      if (!vault) return fail<Out>(std::move(vault.error()));
      item.vault_id = *vault;
      item.new_wrapped = stmt->column_bytes(2);
      item.put_done = stmt->column_int(3) != 0;
      // The new wrapped root is read only when there is a root, so a row with a NULL root leaves
      // both fields unset.
      if (!stmt->column_is_null(4)) {
        auto root = id16(stmt->column_bytes(4), "a stored RootId is not 16 bytes");
        if (!root) return fail<Out>(std::move(root.error()));
        item.root = *root;
        item.new_wrapped_root = stmt->column_bytes(5);
      }
      out.push_back(std::move(item));
    }
  });
}

// Records that one vault's rewrap was put, so a later read of the list shows it as done. A vault
// without a staged row is no error.
Result<void> mark_rewrap_put(AccountStore& store, std::string_view local_vault_id) {
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn, "UPDATE pending_rewrap SET put_done = 1 WHERE local_vault_id = ?1",
                     [&](sqlite::Statement& s) { return s.bind(1, local_vault_id); });
  });
}

namespace {

// A nullable KDF version column: none for NULL, an error for a value that is not one byte.
Result<std::optional<std::uint8_t>> optional_kdf(const sqlite::Statement& stmt, int index) {
  using Out = std::optional<std::uint8_t>;
  if (stmt.column_is_null(index)) return Out();
  const std::int64_t value = stmt.column_int(index);
  // Checked before the cast, which would wrap silently: 255 passes, while 256 would become version
  // 0.
  if (value < 0 || value > 255) return fail<Out>(account_data_error("a stored KDF version does not fit in one byte"));
  return Out(static_cast<std::uint8_t>(value));
}

}  // namespace

Result<std::optional<CredentialChange>> open_credential_change(AccountStore& store) {
  using Out = std::optional<CredentialChange>;
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<Out> {
    auto stmt = conn.prepare("SELECT change_from_kdf, change_to_kdf FROM account WHERE id = 0");
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Out>(std::move(row.error()));
    if (!*row) return Out();
    auto from = optional_kdf(*stmt, 0);
    if (!from) return fail<Out>(std::move(from.error()));
    auto to = optional_kdf(*stmt, 1);
    if (!to) return fail<Out>(std::move(to.error()));
    // A change counts as open only when both versions are set; a half-filled pair reads as no
    // change.
    if (!*from || !*to) return Out();
    return Out(CredentialChange{**from, **to});
  });
}

// None stands both for a missing account row and for a version that is NULL, as purge_account
// leaves it.
Result<std::optional<std::uint8_t>> kdf_version(AccountStore& store) {
  using Out = std::optional<std::uint8_t>;
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<Out> {
    auto stmt = conn.prepare("SELECT kdf_version FROM account WHERE id = 0");
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Out>(std::move(row.error()));
    if (!*row) return Out();
    return optional_kdf(*stmt, 0);
  });
}

// Opens a change by noting both versions on the account row; kdf_version itself keeps its value
// until finish or settle. A change that is already open is overwritten without notice.
Result<void> begin_credential_change(AccountStore& store, std::uint8_t from_kdf, std::uint8_t to_kdf) {
  if (auto id = store.device_actor_id(); !id) return fail<void>(std::move(id.error()));
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn, "UPDATE account SET change_from_kdf = ?1, change_to_kdf = ?2 WHERE id = 0",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto b = s.bind(1, std::int64_t{from_kdf}); !b) return b;
                       return s.bind(2, std::int64_t{to_kdf});
                     });
  });
}

// The single row has id 0, hence the upsert. The new epoch is not compared with the old one, so a
// lower value replaces a higher one.
Result<void> set_key_epoch(AccountStore& store, std::uint64_t key_epoch) {
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn,
                     "INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, ?1) "
                     "ON CONFLICT (id) DO UPDATE SET key_epoch = excluded.key_epoch",
                     [&](sqlite::Statement& s) { return s.bind_u64(1, key_epoch); });
  });
}

Result<std::optional<std::uint64_t>> pending_rewrap_epoch(AccountStore& store) {
  using Out = std::optional<std::uint64_t>;
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<Out> {
    // One row is enough: stage_pending_rewraps and redeclare_pending_rewraps give every row the
    // same epoch. None means that nothing is staged or that the column is NULL.
    auto stmt = conn.prepare("SELECT key_epoch FROM pending_rewrap ORDER BY local_vault_id LIMIT 1");
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Out>(std::move(row.error()));
    if (!*row) return Out();
    return optional_u64(*stmt, 0);
  });
}

// Replaces the whole staged set, with every row under `key_epoch`. An empty `rows` therefore just
// clears the table.
Result<void> stage_pending_rewraps(AccountStore& store, const std::vector<PendingRewrap>& rows,
                                   std::uint64_t key_epoch) {
  return with_store(store, true, [&](sqlite::Connection& conn) -> Result<void> {
    // The delete and the inserts belong in one transaction, so a failure on the third of five rows
    // returns before the commit and does not leave two rows posing as the full set.
    auto tx = sqlite::Transaction::begin_deferred(conn);
    if (!tx) return fail<void>(std::move(tx.error()));
    if (auto r = run_bound(conn, "DELETE FROM pending_rewrap"); !r) return r;
    for (const PendingRewrap& row : rows) {
      auto r = run_bound(conn,
                         "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, put_done, root, "
                         "new_wrapped_root, key_epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         [&](sqlite::Statement& s) -> Result<void> {
                           Result<void> b = s.bind(1, std::string_view(row.local_vault_id));
                           if (b) b = s.bind_blob(2, row.vault_id);
                           if (b) b = s.bind_blob(3, row.new_wrapped);
                           if (b) b = s.bind(4, std::int64_t{row.put_done ? 1 : 0});
                           if (b) b = row.root ? s.bind_blob(5, *row.root) : s.bind_null(5);
                           if (b) b = s.bind_optional_blob(6, row.new_wrapped_root);
                           if (b) b = s.bind_u64(7, key_epoch);
                           return b;
                         });
      if (!r) return r;
    }
    return tx->commit();
  });
}

// Puts all staged rows under a new epoch and marks them as not yet put, in one statement, so no
// row can keep a done mark from the earlier epoch.
Result<void> redeclare_pending_rewraps(AccountStore& store, std::uint64_t key_epoch) {
  return with_store(store, true, [&](sqlite::Connection& conn) {
    return run_bound(conn, "UPDATE pending_rewrap SET put_done = 0, key_epoch = ?1",
                     [&](sqlite::Statement& s) { return s.bind_u64(1, key_epoch); });
  });
}

Result<void> clear_pending_rewraps(AccountStore& store) {
  return with_store(store, true, [](sqlite::Connection& conn) { return run_bound(conn, "DELETE FROM pending_rewrap"); });
}

// Closes a change by setting version 1, whatever the noted versions were. After a change from 1 to
// 2, this leaves 1 where finish_credential_change leaves 2.
Result<void> settle_credential_change(AccountStore& store) {
  return with_store(store, true, [](sqlite::Connection& conn) {
    return run_bound(conn,
                     "UPDATE account SET kdf_version = ?1, change_from_kdf = NULL, change_to_kdf = NULL WHERE id = 0",
                     [](sqlite::Statement& s) { return s.bind(1, std::int64_t{1}); });
  });
}

// Makes the noted target the current version. SQL computes the right-hand sides from the old row,
// so kdf_version gets the target even though the same statement sets it to NULL. The IS NOT NULL
// test makes a repeated call harmless: without it the second call would set kdf_version to NULL.
Result<void> finish_credential_change(AccountStore& store) {
  return with_store(store, true, [](sqlite::Connection& conn) {
    return run_bound(conn,
                     "UPDATE account SET kdf_version = change_to_kdf, change_from_kdf = NULL, change_to_kdf = NULL "
                     "WHERE id = 0 AND change_to_kdf IS NOT NULL");
  });
}

Result<std::optional<RecoveryKitRow>> recovery_kit(AccountStore& store) {
  using Out = std::optional<RecoveryKitRow>;
  return with_store(store, false, [](sqlite::Connection& conn) -> Result<Out> {
    // The table holds one kit, and it counts only while its email is that of the account row.
    // After a switch to another account the old kit reads as none, though its row is still there.
    auto stmt = conn.prepare(
        "SELECT email, wrapped_seed, kit_generation, kit_rotation, kit_pending, seed_published, new_wrapped_seed, "
        "key_epoch FROM recovery_kit WHERE id = 0 AND email = (SELECT email FROM account WHERE id = 0)");
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Out>(std::move(row.error()));
    if (!*row) return Out();
    RecoveryKitRow kit;
    kit.email = stmt->column_text(0);
    kit.wrapped_seed = stmt->column_bytes(1);
    auto generation = stmt->column_u64(2);
    if (!generation) return fail<Out>(std::move(generation.error()));
    kit.kit_generation = *generation;
    auto rotation = stmt->column_u64(3);
    if (!rotation) return fail<Out>(std::move(rotation.error()));
    kit.kit_rotation = *rotation;
    kit.kit_pending = stmt->column_int(4) != 0;
    kit.seed_published = stmt->column_int(5) != 0;
    // Left unset for NULL, so "no new seed" stays distinct from a seed that is stored.
    if (!stmt->column_is_null(6)) kit.new_wrapped_seed = stmt->column_bytes(6);
    auto epoch = optional_u64(*stmt, 7);
    if (!epoch) return fail<Out>(std::move(epoch.error()));
    kit.key_epoch = *epoch;
    return Out(std::move(kit));
  });
}

// Goes through recovery_kit and so follows its email rule: no kit, or another account's kit, gives
// 0.
Result<std::uint64_t> kit_generation(AccountStore& store) {
  auto kit = recovery_kit(store);
  if (!kit) return fail<std::uint64_t>(std::move(kit.error()));
  return *kit ? (*kit)->kit_generation : 0;
}

Result<std::uint64_t> kit_rotation(AccountStore& store) {
  auto kit = recovery_kit(store);
  if (!kit) return fail<std::uint64_t>(std::move(kit.error()));
  return *kit ? (*kit)->kit_rotation : 0;
}

// Stores the kit and makes its email the account's, replacing whatever kit held the single row,
// even that of another account.
Result<void> install_recovery_kit(AccountStore& store, const RecoveryKitRow& kit) {
  if (auto id = store.device_actor_id(); !id) return fail<void>(std::move(id.error()));
  return with_store(store, true, [&](sqlite::Connection& conn) -> Result<void> {
    // Both writes must land together: recovery_kit compares the two emails, so a kit stored
    // without the account's update, or the reverse, would read as none.
    auto tx = sqlite::Transaction::begin_deferred(conn);
    if (!tx) return fail<void>(std::move(tx.error()));
    auto r = run_bound(conn, "UPDATE account SET email = ?1 WHERE id = 0",
                       [&](sqlite::Statement& s) { return s.bind(1, std::string_view(kit.email)); });
    if (!r) return r;
    r = run_bound(
        conn,
        "INSERT INTO recovery_kit (id, email, wrapped_seed, kit_generation, kit_rotation, kit_pending, seed_published, "
        "new_wrapped_seed, key_epoch) VALUES (0, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (id) DO UPDATE SET "
        "email = excluded.email, wrapped_seed = excluded.wrapped_seed, kit_generation = excluded.kit_generation, "
        "kit_rotation = excluded.kit_rotation, kit_pending = excluded.kit_pending, "
        "seed_published = excluded.seed_published, new_wrapped_seed = excluded.new_wrapped_seed, "
        "key_epoch = excluded.key_epoch",
        [&](sqlite::Statement& s) -> Result<void> {
          Result<void> b = s.bind(1, std::string_view(kit.email));
          if (b) b = s.bind_blob(2, kit.wrapped_seed);
          if (b) b = s.bind_u64(3, kit.kit_generation);
          if (b) b = s.bind_u64(4, kit.kit_rotation);
          if (b) b = s.bind(5, std::int64_t{kit.kit_pending ? 1 : 0});
          if (b) b = s.bind(6, std::int64_t{kit.seed_published ? 1 : 0});
          if (b) b = s.bind_optional_blob(7, kit.new_wrapped_seed);
          if (b) b = kit.key_epoch ? s.bind_u64(8, *kit.key_epoch) : s.bind_null(8);
          return b;
        });
    if (!r) return r;
    return tx->commit();
  });
}

// Removes an account's sync state in one transaction, so no failure leaves it half purged. The
// account row stays, with its email; only its version, origin, change and instance columns are
// reset.
Result<void> purge_account(AccountStore& store, std::string_view email) {
  return with_store(store, true, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin_deferred(conn);
    if (!tx) return fail<void>(std::move(tx.error()));
    auto by_email = [&](sqlite::Statement& s) { return s.bind(1, email); };
    // These statements all use ?1, so they can share one binder. Vault roots without an owner go
    // as well, since any account would otherwise pick them up.
    for (std::string_view sql : {"DELETE FROM recovery_kit WHERE email = ?1",
                                 "DELETE FROM vault_roots WHERE email = ?1 OR email IS NULL",
                                 "DELETE FROM root_lineage WHERE email = ?1",
                                 "DELETE FROM refused_lineage WHERE email = ?1"}) {
      if (auto r = run_bound(conn, sql, by_email); !r) return r;
    }
    // Kept apart from the list above because these have no parameter, and SQLite refuses to bind
    // an index that a statement lacks. They clear their rows whatever `email` is.
    for (std::string_view sql :
         {"DELETE FROM pending_rewrap", "DELETE FROM pending_transition", "DELETE FROM account_key_epoch",
          "UPDATE account SET kdf_version = NULL, bound_origin = NULL, change_from_kdf = NULL, change_to_kdf = NULL, "
          "account_instance = NULL WHERE id = 0"}) {
      if (auto r = run_bound(conn, sql); !r) return r;
    }
    return tx->commit();
  });
}

// A draw of one seq: the first of the range is also its last, so the result equals the new floor.
Result<std::int64_t> draw_history_seq_floor(AccountStore& store, std::uint64_t actor) {
  return draw_history_seq_range(store, actor, 1);
}

// Reserves `count` consecutive seqs for the actor and returns the first. The floor is the highest
// seq handed out so far, and raising and reading it in one statement keeps two draws from
// overlapping.
Result<std::int64_t> draw_history_seq_range(AccountStore& store, std::uint64_t actor, std::int64_t count) {
  // A count of 0 would return floor + 1 without reserving it, and a negative one would move the
  // floor back over seqs already drawn.
  if (count < 1) return fail<std::int64_t>(sqlite::failure(sqlite::kRange, "a seq draw takes at least one seq"));
  return with_store(store, true, [&](sqlite::Connection& conn) -> Result<std::int64_t> {
    auto stmt = conn.prepare(
        "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, ?2) "
        "ON CONFLICT (actor) DO UPDATE SET floor = floor + ?2 RETURNING floor");
    if (!stmt) return fail<std::int64_t>(std::move(stmt.error()));
    if (auto r = stmt->bind_u64(1, actor); !r) return fail<std::int64_t>(std::move(r.error()));
    if (auto r = stmt->bind(2, count); !r) return fail<std::int64_t>(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return fail<std::int64_t>(std::move(row.error()));
    if (!*row) return fail<std::int64_t>(sqlite::no_rows_failure());
    // Copied out before the statement moves on, since the column is readable only while the row is
    // current. If run() then fails, the draw fails too and no seq is handed out.
    const std::int64_t floor = stmt->column_int(0);
    if (auto r = stmt->run(); !r) return fail<std::int64_t>(std::move(r.error()));
    // With a floor of 10, a draw of 3 raises it to 13 and returns 13 - 3 + 1 = 11, for seqs 11 to
    // 13. An actor's first draw of 3 inserts a floor of 3 and returns 1.
    return floor - count + 1;
  });
}

}  // namespace tovel::sync
