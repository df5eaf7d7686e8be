/*
 * Moves a vault onto the generation its root names on the relay now, and closes the stored
 * transition that asked for it. A rejoin picks the root to follow, checks the relay's claim
 * against the local root row, and then prepares the stores, derives the keys and switches the
 * generation. A refusal, or a root that leads nowhere yet, goes through the settling step, which
 * clears the pending record or leaves it for another attempt. Other failures return before this
 * code clears the record.
 */
#include "features/sync/transition/rejoin.hpp"

#include "features/sync/keys/bound.hpp"
#include "features/sync/keys/lineage.hpp"
#include "features/sync/recovery/rejoin.hpp"
#include "features/sync/transition/successor.hpp"
#include "kernel/log/log.hpp"
#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::transition::rejoin";

RelayReads reads_of(TransitionContext& c) { return RelayReads{c.relay, c.store, c.clock, c.pacing}; }

// The root's current target; when the account's row stands on another root than the record's,
// that root's successor chain is what the vault follows.
Result<RootSuccessor> resolve_target(TransitionContext& c, const transition::Rejoin& rejoin) {
  auto resolved = resolve_root_successor(reads_of(c), rejoin.root);
  if (!resolved) return resolved;
  auto row = vault_root(c.store, c.local_vault_id);
  if (!row) return fail(row);
  const auto* found = std::get_if<RootFound>(&*resolved);
  // The second lookup is needed when the row's root is neither the requested one nor the one
  // already resolved. With a record for root A and a row on root B, a chain from A that ends in B
  // is kept, while one that ends in C or finds nothing gives way to B's own chain.
  if (*row && (*row)->root != rejoin.root && (!found || found->record.root != (*row)->root)) {
    return resolve_root_successor(reads_of(c), (*row)->root);
  }
  return resolved;
}

}  // namespace

Result<TransitionOutcome> settle_lost_transition(AccountStore& store, SyncDb& sync, std::string_view local_vault_id) {
  auto synced = read_sync_vault_id(sync, local_vault_id);
  if (!synced) return fail(synced);
  // With no generation in the sync store there is nothing that could disagree with the row, so the
  // record is cleared without reading it.
  if (*synced) {
    auto row = vault_root(store, local_vault_id);
    // A sync store on generation 2 beside a row on generation 1 can be left by a switch that
    // stopped between its two writes. The record then stays, so that a later attempt can finish
    // the switch.
    if (row && *row && (*row)->generation != **synced) return TransitionOutcome::StillPending;
  }
  if (auto r = clear_pending_transition(store, local_vault_id); !r) return fail(r);
  return TransitionOutcome::Handled;
}

Result<GenerationRejoin> rejoin_current_generation(TransitionContext& c, const RootFound& target,
                                                   const std::optional<VaultId>& current) {
  const RootRecord& record = target.record;
  if (!record.generation) return std::unexpected(AppError::sync("this vault's root has no current generation"));
  const VaultId generation = *record.generation;
  auto local = vault_root(c.store, c.local_vault_id);
  if (!local) return fail(local);
  // The opened root key serves both the rollback check and the key derivation, so a blob that does
  // not open ends the rejoin before either.
  auto root_key = open_relay_root(c.account_key, record.root, record.blob);
  if (!root_key) return fail(root_key);

  std::optional<Certified> certified;
  // Both levels must hold a value before a certificate counts; otherwise the check runs with no
  // certified target.
  if (target.certificate && *target.certificate) certified = Certified{**target.certificate, target.expected};
  auto verdict = refuse_rollback(c.store, *local, RelayClaim{record.root, record.epoch, generation}, *root_key,
                                 certified);
  if (!verdict) return fail(verdict);
  if (std::holds_alternative<RollbackRefused>(*verdict)) {
    return GenerationRejoin(GenerationRefused{refuse_lost_lineage(c.state, c.local_vault_id)});
  }
  if (std::holds_alternative<RollbackUncertified>(*verdict)) {
    return GenerationRejoin(GenerationRefused{refuse_uncertified_identity(c.state, c.local_vault_id)});
  }
  // A rejected claim is returned as an error, not as a refusal value, so the resolving caller
  // passes it on without settling the transition.
  if (auto* rejected = std::get_if<RollbackRejected>(&*verdict)) return std::unexpected(std::move(rejected->error));

  // The fresh copy is prepared after every refusal above has returned, so a refused target never
  // reaches this step.
  if (auto r = prepare_fresh_copy(c.sync, c.store, c.config, c.local_vault_id, generation, record.root); !r) {
    return fail(r);
  }
  HandoverRecordCheck history;
  auto derived = derive_vault_keys_from_root(c.store, c.account_key, history, generation, record, *root_key, c.random);
  if (!derived) return fail(derived);
  if (const auto* proven = std::get_if<LineageProven>(&*verdict)) {
    if (auto r = set_root_lineage(c.store, record.root, proven->chain); !r) return fail(r);
  }
  // Translates the switch's own steps for the context's stop hook. Staged never stops the switch,
  // and neither does a context without a hook.
  const auto stop = [&](SwitchStep step) {
    switch (step) {
      case SwitchStep::Staged: return false;
      case SwitchStep::StoreRewritten: return c.stop && c.stop(TransitionStep::StoreRewritten);
      case SwitchStep::AccountRowWritten: return c.stop && c.stop(TransitionStep::AccountRowWritten);
    }
    return false;
  };
  if (auto r = apply_successor_generation(c.sync, c.keys, c.store, c.state, c.local_vault_id, current,
                                          std::move(*derived), stop);
      !r) {
    return fail(r);
  }
  return GenerationRejoin(GenerationJoined{});
}

Result<TransitionOutcome> resolve_transition_by_rejoin(TransitionContext& c, const transition::Rejoin& rejoin,
                                                       const std::optional<VaultId>& expected) {
  // Read before anything is changed, because the switch needs to know which generation it is
  // leaving.
  auto current = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!current) return fail(current);
  auto resolved = resolve_target(c, rejoin);
  if (!resolved) return fail(resolved);
  const auto* found = std::get_if<RootFound>(&*resolved);
  if (!found) {
    const RejoinOutcome outcome =
        std::holds_alternative<RootWaiting>(*resolved) ? RejoinOutcome::Waiting : RejoinOutcome::NeedsAction;
    if (auto r = c.state.mark_vault(c.local_vault_id, outcome); !r) return fail(r);
    return settle_lost_transition(c.store, c.sync, c.local_vault_id);
  }
  // An empty generation also differs from the expected one, so a confirmed rejoin ends here when
  // the root names none.
  if (expected && found->record.generation != *expected) return std::unexpected(rejoin_target_moved_error());
  auto joined = rejoin_current_generation(c, *found, *current);
  if (!joined) return fail(joined);
  if (std::holds_alternative<GenerationRefused>(*joined)) {
    return settle_lost_transition(c.store, c.sync, c.local_vault_id);
  }
  // The record is cleared last: a crash before this point leaves it stored, and the rejoin runs
  // again.
  if (auto r = clear_pending_transition(c.store, c.local_vault_id); !r) return fail(r);
  log::info(kTarget, "a lineage transition resolved by rejoining", {{"local_id", c.local_vault_id}});
  return TransitionOutcome::Handled;
}

}  // namespace tovel::sync
