/*
 * Settles which root a vault may use by comparing the generation in the account store's row with
 * the one in the vault's sync identity. Equal generations take the account row; a missing row, or
 * an open transition to the sync side's generation, takes the sync store's cache; other
 * differences are an error. The check reads and labels its answer with a source, and the resume
 * step picks its write by that label.
 */
#include "features/sync/state/held_root.hpp"

#include "features/sync/state/transition.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::state::held_root";

// The generation comes from the caller, not from the cached identity. A missing kit wrap becomes
// an empty blob, which the row's writer turns back into NULL, and fields not assigned here keep
// their defaults.
HeldRoot from_cache(std::string_view local_vault_id, const IdentityRoot& cached, const Id16& generation) {
  HeldRoot out;
  out.local_vault_id = std::string(local_vault_id);
  out.root = cached.root;
  out.wrapped_root = cached.wrapped_root;
  out.generation = generation;
  out.key_source = cached.key_source;
  out.epoch = static_cast<std::uint64_t>(cached.epoch);
  out.kit_wrap = cached.kit_wrap.value_or(Blob{});
  return out;
}

Result<std::optional<HeldRootCheck>> held_from_cache(SyncDb& sync, std::string_view local_vault_id,
                                                     const Id16& sync_vault_id, HeldRootSource source) {
  auto cached = sync.read_vault_root(local_vault_id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) return std::optional<HeldRootCheck>();
  return std::optional<HeldRootCheck>(HeldRootCheck{from_cache(local_vault_id, **cached, sync_vault_id), source});
}

// An unclaimed row from the cache; a row some account claimed stays as it is.
Result<void> reseed_account_row(AccountStore& account, const HeldRoot& root) {
  // The lambda gathers the early returns into one result, so that note_write sees a failed lock,
  // prepare or bind as well as a failed run. The store lock taken inside is released before that
  // call.
  Result<void> result = [&]() -> Result<void> {
    auto held = account.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // On a claimed row the WHERE is false and the statement still succeeds without a change, so
    // success does not prove that the row was written.
    auto stmt = (*held)->prepare(
        "INSERT INTO vault_roots\n"
        "                   (local_vault_id, root, wrapped_root, generation, key_source, epoch, kit_wrap,\n"
        "                    kit_rotation, email)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)\n"
        "                 ON CONFLICT(local_vault_id) DO UPDATE SET\n"
        "                   root = excluded.root,\n"
        "                   wrapped_root = excluded.wrapped_root,\n"
        "                   generation = excluded.generation,\n"
        "                   key_source = excluded.key_source,\n"
        "                   epoch = excluded.epoch,\n"
        "                   kit_wrap = excluded.kit_wrap,\n"
        "                   kit_rotation = excluded.kit_rotation\n"
        "                 WHERE vault_roots.email IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::string_view(root.local_vault_id)); !r) return r;
    if (auto r = stmt->bind_blob(2, root.root); !r) return r;
    if (auto r = stmt->bind_blob(3, root.wrapped_root); !r) return r;
    if (auto r = stmt->bind_blob(4, root.generation); !r) return r;
    if (auto r = stmt->bind(5, kDerivedKeySource); !r) return r;
    if (auto r = stmt->bind_u64(6, root.epoch); !r) return r;
    const auto kit_wrap = root.kit_wrap.empty() ? std::optional<Blob>() : std::optional<Blob>(root.kit_wrap);
    if (auto r = stmt->bind_optional_blob(7, kit_wrap); !r) return r;
    // Through the conflict update this NULL also replaces a rotation that an unclaimed row held.
    if (auto r = stmt->bind_null(8); !r) return r;
    return stmt->run();
  }();
  account.note_write(result);
  return result;
}

}  // namespace

AppError sync_data_inconsistent_error() {
  return AppError::sync("this vault's sync data is inconsistent. Rebuild sync state");
}

Result<std::optional<HeldRootCheck>> check_vault_sync_data_consistent(AccountStore& account, SyncDb& sync,
                                                                      std::string_view local_vault_id,
                                                                      const Id16& sync_vault_id) {
  // An unreadable row counts as no row: the sync store's cache may still hold the root.
  auto row = vault_root(account, local_vault_id);
  const std::optional<VaultRootRow> found = row ? std::move(*row) : std::nullopt;
  if (!found) return held_from_cache(sync, local_vault_id, sync_vault_id, HeldRootSource::SyncOnly);
  if (found->generation == sync_vault_id) return std::optional<HeldRootCheck>(HeldRootCheck{*found, HeldRootSource::Account});
  // Differing generations need an open transition that leads to the sync side's one. With the row
  // at G1 and the identity at G2, a transition to G2 selects the cache, while none, or one to G3,
  // ends in the inconsistency error. If the cache then turns out empty, the answer is nothing
  // held, not an error.
  auto open = read_pending_transition(account, local_vault_id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open && transition_target_generation((*open)->transition) == sync_vault_id) {
    return held_from_cache(sync, local_vault_id, sync_vault_id, HeldRootSource::SyncAhead);
  }
  return std::unexpected(sync_data_inconsistent_error());
}

Result<std::optional<HeldRoot>> resume_held_vault_root(AccountStore& account, SyncDb& sync,
                                                       std::string_view local_vault_id, const Id16& sync_vault_id) {
  auto check = check_vault_sync_data_consistent(account, sync, local_vault_id, sync_vault_id);
  if (!check) return std::unexpected(std::move(check.error()));
  if (!*check) return std::optional<HeldRoot>();
  HeldRoot& root = (*check)->root;
  switch ((*check)->source) {
    case HeldRootSource::Account: {
      // A failed write of the cache fails the resume. An empty kit wrap stays unset here, so that
      // absence is not stored as a zero-length blob.
      IdentityRoot cache;
      cache.root = root.root;
      cache.wrapped_root = root.wrapped_root;
      cache.key_source = root.key_source;
      if (!root.kit_wrap.empty()) cache.kit_wrap = root.kit_wrap;
      cache.epoch = static_cast<std::int64_t>(root.epoch);
      if (auto r = sync.write_identity_root(local_vault_id, cache); !r) return std::unexpected(std::move(r.error()));
      break;
    }
    case HeldRootSource::SyncAhead:
      break;
    case HeldRootSource::SyncOnly:
      // The root is already in hand from the cache, so a failure costs just the row; a later
      // resume that still finds none tries again.
      if (auto r = reseed_account_row(account, root); !r) {
        log::warn(kTarget, "could not re-seed the account store's root row from the sync cache",
                  {{"error", r.error().message()}});
      }
      break;
  }
  return std::optional<HeldRoot>(std::move(root));
}

}  // namespace tovel::sync
