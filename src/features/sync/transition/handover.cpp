/*
 * Moves a vault's root to a new generation: first the request to the relay, then the local steps
 * that bring the sync store, the account row and the cached keys in line with it.
 * hand_over_vault_root drives the order and calls stop_point between the durable steps; the
 * pending record is cleared at the very end, so an error before that leaves it for a resume. If
 * the relay reports a conflict, the hand-over turns into a rejoin of the winning generation
 * instead.
 */
#include "features/sync/transition/handover.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/roots/lineage.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/transition/rejoin.hpp"
#include "kernel/log/log.hpp"
#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::transition::handover";

}  // namespace

Result<IdentityRoot> held_root_material(SyncDb& sync, AccountStore& store, std::string_view local_vault_id) {
  auto row = vault_root(store, local_vault_id);
  if (!row) return fail(row);
  // The account row wins over the cached copy. A failed read returns its error and does not fall
  // through to the cache.
  if (*row) return identity_root_of(**row);
  auto cached = sync.read_vault_root(local_vault_id);
  if (!cached) return fail(cached);
  if (*cached) return std::move(**cached);
  return std::unexpected(AppError::sync("this vault holds no root key to finish its restart"));
}

Result<Key32> open_held_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id, const RootId& root,
                             sync_protocol::KeyView account_key) {
  auto material = held_root_material(sync, store, local_vault_id);
  if (!material) return fail(material);
  return open_wrapped_root(account_key, root, material->wrapped_root);
}

// The generation key depends on root and generation, while the history key is derived from the
// root alone and so stays the same across a hand-over.
Result<void> seat_generation_keys(TransitionContext& c, const RootId& root, const VaultId& generation,
                                  const std::optional<VaultId>& old_generation) {
  auto root_key = open_held_root(c.sync, c.store, c.local_vault_id, root, c.account_key);
  if (!root_key) return fail(root_key);
  OpenedVaultKeys opened{sync_protocol::derive_generation_key(*root_key, generation),
                         sync_protocol::derive_history_key(*root_key)};
  if (auto r = cache_vault_keys(c.keys, root, generation, std::move(opened)); !r) return r;
  // Removing an old generation equal to the new one would throw away the keys cached just above.
  if (old_generation && *old_generation != generation) {
    if (auto r = c.keys.remove_vault(*old_generation); !r) return r;
  }
  if (auto r = c.state.forget_vault(c.local_vault_id); !r) return r;
  return c.state.clear_vault_flags(c.local_vault_id);
}

Result<TransitionOutcome> hand_over_vault_root(TransitionContext& c, const transition::Handover& h,
                                               bool relay_committed) {
  if (!relay_committed) {
    const HandoverRequest request{h.root, h.parent, h.generation, h.epoch, h.record, h.write_verifier};
    auto answer = with_relay_session<RootTransitionAnswer>(
        c.relay, c.store, c.clock, [&] { return handover_root(c.relay, c.account_key, request, c.pacing); },
        c.pacing);
    if (!answer) return fail(answer);
    if (const auto* lost = std::get_if<TransitionLost>(&*answer)) {
      log::info(kTarget, "a hand-over lost its compare-and-set; rejoining the winner",
                {{"local_id", c.local_vault_id}});
      // Follows the generation the relay named as current, or the parent when it named none.
      const transition::Rejoin winner{h.root, lost->conflict.current.value_or(h.parent)};
      // Refuses the lost generation and records the rejoin in the same call, so the pending record
      // no longer asks for the hand-over.
      if (auto r = refuse_lineage(c.store, c.local_vault_id, h.root, LineageArtifact{HandedOver{h.epoch, h.generation}},
                                  PendingTransition(winner));
          !r) {
        return fail(r);
      }
      // The rejoin just recorded is now the vault's open transition.
      return resolve_transition_by_rejoin(c, winner, std::nullopt);
    }
    // Recorded before any local step: a resume then arrives with `relay_committed` set and does
    // not send the request again.
    if (auto r = mark_transition_relay_committed(c.store, c.local_vault_id); !r) return fail(r);
    if (auto r = stop_point(c, TransitionStep::RelayCommitted); !r) return fail(r);
  }

  // Opened before anything local is changed, so an account key that does not fit fails while the
  // old sync store still exists.
  auto root_key = open_held_root(c.sync, c.store, c.local_vault_id, h.root, c.account_key);
  if (!root_key) return fail(root_key);
  const Key32 generation_key = sync_protocol::derive_generation_key(*root_key, h.generation);
  // Must be read before the store is discarded, since without an account row the sync store's
  // cached root is the source.
  auto material = held_root_material(c.sync, c.store, c.local_vault_id);
  if (!material) return fail(material);
  material->epoch = epoch_to_store(h.epoch);

  auto current = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!current) return fail(current);
  // A store without a vault id also differs, so it is written too. A resume that finds the new
  // generation already named keeps the store as it is.
  if (*current != h.generation) {
    if (auto r = discard_sync_store(c.sync, c.local_vault_id); !r) return fail(r);
    auto wrapped_dek = rewrap_dek(c.account_key, h.generation, generation_key, c.random);
    if (!wrapped_dek) return fail(wrapped_dek);
    if (auto r = c.sync.write_identity(c.local_vault_id, h.generation, *wrapped_dek, *material); !r) return fail(r);
  }
  if (auto r = stop_point(c, TransitionStep::StoreRewritten); !r) return fail(r);

  // Read before set_vault_root replaces it, because the kit rotation is taken from the old row.
  auto old_row = vault_root(c.store, c.local_vault_id);
  if (!old_row) return fail(old_row);
  VaultRootRow row{c.local_vault_id,    h.root,  material->wrapped_root,
                   h.generation,        material->key_source, h.epoch,
                   material->kit_wrap.value_or(Blob{}), std::nullopt};
  // The rotation is carried over just when there is a kit wrap for it to belong to; otherwise it
  // stays unset.
  if (*old_row && !row.kit_wrap.empty()) row.kit_rotation = (*old_row)->kit_rotation;
  if (auto r = set_vault_root(c.store, row); !r) return fail(r);
  if (auto r = stop_point(c, TransitionStep::AccountRowWritten); !r) return fail(r);

  if (auto r = seat_generation_keys(c, h.root, h.generation, h.parent); !r) return fail(r);
  // Last on purpose: once the record is gone, nothing would lead a resume back to an unfinished
  // step above.
  if (auto r = clear_pending_transition(c.store, c.local_vault_id); !r) return fail(r);
  log::info(kTarget, "the vault handed its root to a fresh generation",
            {{"local_id", c.local_vault_id}, {"epoch", h.epoch}});
  return TransitionOutcome::Handled;
}

}  // namespace tovel::sync
