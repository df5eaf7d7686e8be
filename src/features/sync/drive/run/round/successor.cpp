/*
 * Marks a vault for a rejoin when the relay's vault index names a successor for its generation, or
 * stages a rejoin when its root has moved to a later epoch. The gate's and the refusal's entry
 * points both end in the same index lookup. Following a hand-over takes no relay client: it works
 * from the mismatch error and the local rows, and leaves the rejoin itself to the extra round it
 * asks for.
 */
#include "features/sync/drive/run/round/successor.hpp"

#include "features/sync/account/records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::round";

}  // namespace

Result<void> check_generation_successor(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                        const Clock& clock, std::string_view local_id, const VaultId& synced) {
  auto entry = state.read_vault(local_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (*entry && (*entry)->lineage_replaced) return {};
  // Copied out and released above: the relay call runs with no sync-state lock held.
  auto index = list_relay_vaults_with_session(relay, account, clock);
  // A failed listing counts as no news: the marks stay as they are and the caller sees success.
  if (!index) return {};
  for (const VaultIndexEntry& vault : index->vaults) {
    if (vault.vault != synced || !vault.superseded_by) continue;
    log::info(kTarget, "the relay names a successor for this generation — offering a rejoin, not a restart",
              {{"local_id", local_id}});
    // The offer is set before the other two marks are cleared, so a failure in between cannot
    // leave the vault with no mark.
    if (auto r = state.set_lineage_replaced(local_id, true); !r) return r;
    if (auto r = state.clear_root_mismatch(local_id); !r) return r;
    return state.clear_relay_lost(local_id);
  }
  return {};
}

Result<void> offer_successor_rejoin(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                    const Clock& clock, std::string_view local_id, const VaultId& synced) {
  return check_generation_successor(state, relay, account, clock, local_id, synced);
}

Result<void> offer_rejoin_after_refusal(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                        SyncDb& sync_db, const Clock& clock, std::string_view local_id) {
  auto synced = sync_db.stored_vault_id(local_id);
  if (!synced || !*synced) return {};
  return check_generation_successor(state, relay, account, clock, local_id, **synced);
}

Result<bool> follow_root_handover(SyncState& state, AccountStore& account, SyncDb& sync_db, std::string_view local_id,
                                  const err::RootMismatch& mismatch) {
  // A successor root is a new lineage: the user rejoins that one.
  if (mismatch.successor) return false;
  auto synced = sync_db.stored_vault_id(local_id);
  if (!synced) return std::unexpected(std::move(synced.error()));
  if (!*synced) return false;
  auto row = vault_root(account, local_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The epoch must be strictly later: with the row at epoch 3, a mismatch at 3 or 2 is not
  // followed, one at 4 is.
  if (!*row || (*row)->generation != **synced || mismatch.epoch <= (*row)->epoch) return false;
  auto open = read_pending_transition(account, local_id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return false;
  // The relay's current vault becomes the generation to rejoin, unless it is absent or equals the
  // root id itself; then the synced generation stands in.
  const VaultId generation = mismatch.current && *mismatch.current != (*row)->root ? *mismatch.current : **synced;
  if (auto r = stage_pending_transition(account, local_id, transition::Rejoin{(*row)->root, generation}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Asked for only after the rejoin is staged, so the extra round finds it.
  if (auto r = state.request_more_rounds(local_id); !r) return std::unexpected(std::move(r.error()));
  log::info(kTarget, "the vault's root moved to a fresh generation on another device; following it",
            {{"local_id", local_id}, {"relay_epoch", mismatch.epoch}});
  return true;
}

}  // namespace tovel::sync
