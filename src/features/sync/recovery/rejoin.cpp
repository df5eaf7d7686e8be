/*
 * Moves a synced local vault onto the copy that replaced it on the relay. serve_rejoin_request
 * first settles a transition left pending, then looks for a successor by vault id and, if there is
 * none, by root. A successor by vault id goes through rejoin_vault, which checks it against the
 * local root row and the other local stores before apply_successor_generation makes the switch;
 * one found by root is handed to the transitions service. The switch is ordered so that it can be
 * resumed: the transition is staged first and cleared only when the sync store and the root row
 * both name the new generation.
 */
#include "features/sync/recovery/rejoin.hpp"

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/keys/lineage.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/staged_stores.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/log/log.hpp"

#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::recovery::rejoin";

Result<void> stopped_at(const std::function<bool(SwitchStep)>& stop, SwitchStep step) {
  // Indexed by the step's numeric value, so the order here must follow the enum's. A stop at
  // `Staged` reads "the rejoin was stopped after staging its transition".
  static constexpr std::string_view kNames[] = {"staging its transition", "rewriting the sync store",
                                               "writing the root row"};
  // An empty function never stops the switch.
  if (stop && stop(step)) {
    return std::unexpected(
        AppError::sync("the rejoin was stopped after " + std::string(kNames[static_cast<std::size_t>(step)])));
  }
  return {};
}

// What the store about to be discarded last confirmed at each registered path (the hash of its
// baseline's text). A file still holding it has no edit of this device's since that copy synced, so
// the first round on the joined copy takes the relay's page there without asking. A store that
// cannot be read gives nothing: its pages are then left to the user's decision.
RetiredProjections confirmed_projections(SyncDb& sync, std::string_view local_vault_id) {
  RetiredProjections out;
  // A lambda, so that any failed read can leave the loops at once and be handled in one place
  // below.
  auto collect = [&]() -> Result<void> {
    auto paths = registered_paths(sync, local_vault_id);
    if (!paths) return std::unexpected(std::move(paths.error()));
    for (const std::string& path : *paths) {
      auto page = page_id_for_path(sync, local_vault_id, path);
      if (!page) return std::unexpected(std::move(page.error()));
      // A path without a page, or a page without a mapping, is skipped and does not count as a
      // failure.
      if (!*page) continue;
      auto mapping = sync.load_page_mapping(local_vault_id, **page);
      if (!mapping) return std::unexpected(std::move(mapping.error()));
      if (*mapping) out.emplace(path, content_hash(sync_mappings::render_projected_blocks((*mapping)->heritage)));
    }
    return {};
  };
  if (auto r = collect(); !r) {
    log::warn(kTarget, "could not read what the left copy last confirmed; its notes wait for a decision",
              {{"local_id", local_vault_id}, {"error", r.error().message()}});
    // Drops what was gathered before the failure, so that a partial result is never used.
    out.clear();
  }
  return out;
}

}  // namespace

std::string_view rejoin_outcome_label(RejoinOutcome outcome) {
  switch (outcome) {
    case RejoinOutcome::Rejoined: return "Rejoined";
    case RejoinOutcome::Waiting: return "Waiting";
    case RejoinOutcome::NeedsAction: return "NeedsAction";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when an enumerator is added without a label.
  return "NeedsAction";
}

Result<void> prepare_fresh_copy(SyncDb& sync, AccountStore& store, AppState& config, std::string_view local_vault_id,
                                const VaultId& target_vault, const RootId& target_root) {
  auto survey = resolve_staged_sync_stores(sync, store, config);
  if (!survey) return fail(survey);
  for (const auto& problem : survey->problems) {
    // An unreadable store blocks the rejoin only when it belongs to another registered vault. This
    // vault's own store is exempt, as it is the one to be replaced.
    if (problem.local_vault_id != local_vault_id && survey->registered.contains(problem.local_vault_id)) {
      return std::unexpected(problem.error);
    }
  }
  // A set, because one store can match by vault and by root and should count once.
  std::set<std::string> holders;
  for (const auto& [id, vault] : survey->identities) {
    if (id != local_vault_id && vault == target_vault) holders.insert(id);
  }
  for (const auto& [id, root] : survey->roots) {
    if (id != local_vault_id && root == target_root) holders.insert(id);
  }
  if (holders.empty()) return {};
  // One registered holder is enough to report the copy as open: with a closed and b registered,
  // the flag is false. The set is not empty here, so true does mean that each holder is closed.
  const bool closed = std::none_of(holders.begin(), holders.end(),
                                   [&](const std::string& id) { return survey->registered.contains(id); });
  return std::unexpected(AppError::vault_already_synced_here(err::VaultAlreadySyncedHere{closed}));
}

Result<void> apply_successor_generation(SyncDb& sync, UnlockedKeys& keys, AccountStore& store, SyncState& state,
                                        std::string_view local_vault_id, const std::optional<VaultId>& old_generation,
                                        DerivedVaultKeys derived, const std::function<bool(SwitchStep)>& stop) {
  // Copied out first, because parts of `derived` are moved away further down.
  const VaultId target = derived.vault;
  const RootId root = derived.root;
  // Must be read before the row is overwritten below: it is the source of the previous root for
  // the history key switch.
  auto local = vault_root(store, local_vault_id);
  if (!local) return fail(local);
  // Staged before anything is replaced, so that a switch cut short leaves a record of its target
  // root and vault to resume from.
  if (auto r = stage_pending_transition(store, local_vault_id, transition::Rejoin{root, target}); !r) return fail(r);
  if (auto r = stopped_at(stop, SwitchStep::Staged); !r) return r;
  auto current = read_sync_vault_id(sync, local_vault_id);
  if (!current) return fail(current);
  // A resume past the rewrite keeps the store it already wrote for this generation.
  RetiredProjections retired;
  if (*current != target) {
    // Has to come before the discard, which removes the mappings these hashes are made from.
    retired = confirmed_projections(sync, local_vault_id);
    if (auto r = discard_sync_store(sync, local_vault_id); !r) return fail(r);
    const std::optional<Bytes> kit_wrap =
        derived.kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(derived.kit_wrap);
    const IdentityRoot identity{root, derived.wrapped_root, KeySource::Derived, kit_wrap,
                                epoch_to_store(derived.epoch)};
    if (auto r = sync.write_identity(local_vault_id, target, derived.wrapped_dek, identity); !r) return fail(r);
  }
  if (auto r = stopped_at(stop, SwitchStep::StoreRewritten); !r) return r;
  const VaultRootRow row{std::string(local_vault_id), root, derived.wrapped_root, target, KeySource::Derived,
                         derived.epoch, derived.kit_wrap, std::nullopt};
  if (auto r = set_vault_root(store, row); !r) return fail(r);
  if (auto r = stopped_at(stop, SwitchStep::AccountRowWritten); !r) return r;
  // Cleared only now that store and row agree on the target. Clearing it earlier would leave a
  // half-made switch with nothing to resume it.
  if (auto r = clear_pending_transition(store, local_vault_id); !r) return fail(r);

  if (auto r = keys.insert_generation_key(target, std::move(derived.generation_key)); !r) return fail(r);
  std::optional<RootId> previous;
  // Stays empty for a vault without a root row, so the history key switch is then given no earlier
  // root.
  if (*local) previous = (*local)->root;
  if (auto r = keys.switch_history_key(sync, store, local_vault_id, previous, root, std::move(derived.history_key));
      !r) {
    return fail(r);
  }
  // A resume after the store was rewritten no longer sees the old generation there; the root row
  // read before it was rewritten still names it.
  for (const auto& old : {old_generation, *local ? std::optional<VaultId>((*local)->generation) : std::nullopt}) {
    // The target is skipped, or the key inserted above would go again. When both sources name G1
    // and the target is G2, G1 is removed twice, so the removal must bear repeating. On a resume
    // that sees G2 in the store, only the row still yields G1.
    if (old && *old != target) {
      if (auto r = keys.remove_vault(*old); !r) return fail(r);
    }
  }
  // What was held for the old copy is dropped before the new one is marked. The retired hashes go
  // in with the last call and are empty when a resume skipped the rewrite.
  if (auto r = state.forget_vault(local_vault_id); !r) return fail(r);
  if (auto r = state.clear_vault_flags(local_vault_id); !r) return fail(r);
  if (auto r = state.mark_vault(local_vault_id, std::nullopt); !r) return fail(r);
  return state.mark_lineage_adopted(local_vault_id, std::move(retired));
}

Result<RejoinOutcome> rejoin_vault(RejoinContext& c, sync_protocol::KeyView wrapping_key,
                                   std::string_view local_vault_id, const VaultId& old_vault,
                                   const VaultSuccessor& successor) {
  AccountStore& store = c.reads.store;
  const VaultId& target = successor.entry.vault;
  // Without a root there is nothing to compare with the local lineage, so the successor is refused
  // before its record is read.
  if (!successor.entry.root) return std::unexpected(refuse_uncertified_identity(c.state, local_vault_id));
  const RootId root = *successor.entry.root;
  auto read = read_rejoin_root(c.reads, wrapping_key, target, root);
  if (!read) return fail(read);
  auto local = vault_root(store, local_vault_id);
  if (!local) return fail(local);
  std::optional<Certified> certified;
  if (successor.certificate) certified = Certified{*successor.certificate, successor.expected};
  // Weighs the relay's claim of root, epoch and generation against the local root row, with the
  // certificate if the successor came with one. A refused, uncertified or rejected verdict ends
  // the rejoin below, each with its own error, before this vault's store is touched.
  auto verdict = refuse_rollback(store, *local, RelayClaim{root, read->record.epoch, target}, read->root_key, certified);
  if (!verdict) return fail(verdict);
  if (std::holds_alternative<RollbackRefused>(*verdict)) {
    return std::unexpected(refuse_lost_lineage(c.state, local_vault_id));
  }
  if (std::holds_alternative<RollbackUncertified>(*verdict)) {
    return std::unexpected(refuse_uncertified_identity(c.state, local_vault_id));
  }
  if (auto* rejected = std::get_if<RollbackRejected>(&*verdict)) return std::unexpected(std::move(rejected->error));

  if (auto r = prepare_fresh_copy(c.sync, store, c.config, local_vault_id, target, root); !r) return fail(r);
  auto derived = derive_vault_keys_from_root(store, wrapping_key, c.transitions, target, read->record, read->root_key,
                                             c.random);
  if (!derived) return fail(derived);
  if (auto* proven = std::get_if<LineageProven>(&*verdict)) {
    // The proven chain is stored before the switch writes the new root. Other passing verdicts
    // carry no chain, so nothing is stored for them.
    if (auto r = set_root_lineage(store, root, proven->chain); !r) return fail(r);
  }

  const auto stop = [&](SwitchStep step) {
    // Only the staging step can be interrupted here; at the two later steps the answer is false
    // and the switch runs on.
    return step == SwitchStep::Staged && c.stop_after_staging && c.stop_after_staging();
  };
  if (auto r = apply_successor_generation(c.sync, c.keys, store, c.state, local_vault_id, old_vault,
                                          std::move(*derived), stop);
      !r) {
    return fail(r);
  }
  log::info(kTarget, "the vault rejoined the copy that replaced it", {{"local_id", local_vault_id}});
  return RejoinOutcome::Rejoined;
}

Result<RejoinOutcome> serve_rejoin_request(RejoinContext& c, SessionKeys& session_keys, const SyncConfig& sync_config,
                                           std::string_view local_vault_id, const std::optional<VaultId>& expected) {
  AccountStore& store = c.reads.store;
  auto wrapping = load_unlocked_account_key(session_keys, sync_config, unix_now_secs(c.reads.clock));
  if (!wrapping) return fail(wrapping);

  auto pending = read_pending_transition(store, local_vault_id);
  if (!pending) return fail(pending);
  if (*pending) {
    // Comparing the stored id before and after shows whether settling the transition made the
    // switch. From G1 to G2 the rejoin is done; if it is still G1 and nothing is pending, the
    // search below starts afresh.
    auto before = read_sync_vault_id(c.sync, local_vault_id);
    if (!before) return fail(before);
    if (auto r = c.transitions.resolve_lineage_transition(local_vault_id, expected); !r) return fail(r);
    auto still = read_pending_transition(store, local_vault_id);
    if (!still) return fail(still);
    if (*still) return std::unexpected(AppError::transition_pending());
    auto after = read_sync_vault_id(c.sync, local_vault_id);
    if (!after) return fail(after);
    if (*after != *before) return RejoinOutcome::Rejoined;
  }

  auto synced = c.sync.stored_vault_id(local_vault_id);
  if (!synced) return fail(synced);
  if (!*synced) {
    return std::unexpected(AppError::sync("this vault has never been synced. Turn on sync, or use recovery instead"));
  }
  const VaultId current = **synced;
  auto successor = resolve_vault_successor(c.reads, current);
  if (!successor) return fail(successor);
  if (*successor) {
    // `expected` is the target the caller agreed to. If the relay now names another one, the
    // request fails rather than join a copy the caller did not choose.
    if (expected && *expected != (*successor)->entry.vault) return std::unexpected(rejoin_target_moved_error());
    return rejoin_vault(c, *wrapping, local_vault_id, current, **successor);
  }

  // The second way to a successor: no vault id leads on from the current one, so the root recorded
  // for this vault is followed instead.
  auto row = vault_root(store, local_vault_id);
  if (!row) return fail(row);
  if (!*row) {
    if (expected) return std::unexpected(rejoin_target_moved_error());
    return std::unexpected(mark_needs_action(c.state, local_vault_id, no_rejoin_record_error()));
  }
  auto root = resolve_root_successor(c.reads, (*row)->root);
  if (!root) return fail(root);
  if (std::holds_alternative<RootWaiting>(*root)) {
    // Waiting is an outcome and not an error, but it is recorded in the state before it is
    // returned.
    if (auto r = c.state.mark_vault(local_vault_id, RejoinOutcome::Waiting); !r) return fail(r);
    return RejoinOutcome::Waiting;
  }
  auto* found = std::get_if<RootFound>(&*root);
  // A root whose record names no generation is treated like one not found, since there is no vault
  // to join.
  if (!found || !found->record.generation) {
    return std::unexpected(missing_rejoin_target(expected, c.state, local_vault_id));
  }
  // Tested before `expected`, so an unreplaced copy gets this message even if the caller named a
  // different target.
  if (*found->record.generation == current) {
    return std::unexpected(AppError::sync("this vault's synced copy hasn't been replaced, so there's nothing to rejoin"));
  }
  if (expected && *expected != *found->record.generation) return std::unexpected(rejoin_target_moved_error());
  return c.transitions.rejoin_current_generation(local_vault_id, *found);
}

}  // namespace tovel::sync
