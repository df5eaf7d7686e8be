/*
 * Repairs a vault's sync identity through queued requests, chiefly by rebuilding a sync store that
 * can no longer be read. The command side queues a tagged request and waits; on the sync thread
 * the handler refreshes the session, checks the recovery kit, obtains the account key and then
 * runs the rebuild. The rebuild settles or drops an open lineage transition first, then keeps the
 * root recorded in the account store or, when there is none, unlocks the vault onto a new lineage.
 * The vault label is published last, and a failure there does not undo the rebuild.
 */
#include "features/sync/commands/identity.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/identity/rows.hpp"
#include "features/sync/identity/verbs.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/resolve.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/migrations.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands";

template <class T>
Result<T> failure(AppError error) {
  return std::unexpected(std::move(error));
}

// These two kinds get their own path in the rebuild, because an unfinished enable may already have
// claimed a root that is worth keeping; other kinds are dropped.
bool is_enable_transition(const PendingTransition& transition) {
  return std::holds_alternative<transition::Enable>(transition) ||
         std::holds_alternative<transition::EnableCertified>(transition);
}

// A discarded store opens empty next time, which every reader takes for a vault never synced.
Result<void> discard_store(TransitionContext& c) {
  auto discarded = discard_sync_store(c.sync, c.local_vault_id);
  if (!discarded) return failure<void>(std::move(discarded.error()));
  return {};
}

// Needs a root row in the account store, which the caller has checked. The store goes first, so
// the hand-over builds its new generation on an empty one.
Result<RebuildOutcome> rebuild_onto_held_root(TransitionContext& c, std::string_view name) {
  if (auto r = discard_store(c); !r) return failure<RebuildOutcome>(std::move(r.error()));
  if (auto handed = hand_over_vault_generation(IdentityVerb{c, std::string(name), {}}); !handed) {
    return failure<RebuildOutcome>(std::move(handed.error()));
  }
  log::info(kTarget, kRebuildKeptIdentityLog, {{"local_id", c.local_vault_id}});
  return RebuildOutcome::KeptIdentity;
}

Result<RebuildOutcome> rebuild_onto_new_lineage(TransitionContext& c) {
  // The root last known here loses its key once nothing else is bound to it.
  std::optional<RootId> last_known;
  // Both sources are read before the steps below delete the row and discard the store. The caller
  // has just found no row, so the root cached by the sync store is the likely one; if neither
  // yields a root, no key is released later.
  if (auto row = vault_root(c.store, c.local_vault_id); row && *row) {
    last_known = (*row)->root;
  } else if (auto cached = c.sync.read_vault_root(c.local_vault_id); cached && *cached) {
    last_known = (*cached)->root;
  }
  if (auto r = forget_vault_root_row(c.store, c.local_vault_id); !r) return failure<RebuildOutcome>(std::move(r.error()));
  if (auto r = discard_store(c); !r) return failure<RebuildOutcome>(std::move(r.error()));
  {
    // This scope gives the relay client back before the history key is released below; the unlock
    // is the only step here that needs it.
    auto client = lock_relay_client(c.relay);
    if (!client) return failure<RebuildOutcome>(std::move(client.error()));
    if (auto unlocked = unlock_vault_keys(UnlockContext{**client, c.sync, c.store, c.keys, c.random, c.pacing, {}},
                                          c.local_vault_id, c.account_key);
        !unlocked) {
      return failure<RebuildOutcome>(std::move(unlocked.error()));
    }
  }
  std::optional<RootId> now_held;
  if (auto row = vault_root(c.store, c.local_vault_id); row && *row) now_held = (*row)->root;
  // With root A known before and B held now, A's key is released. If A is held again it stays, and
  // if no root is held now, A's key is released too, since an empty value differs from A.
  if (last_known && now_held != last_known) {
    if (auto released = c.keys.release_history_key(c.sync, c.store, c.local_vault_id, *last_known); !released) {
      return failure<RebuildOutcome>(std::move(released.error()));
    }
  }
  log::warn(kTarget, kRebuildNewLineageWarning, {{"local_id", c.local_vault_id}});
  return RebuildOutcome::NewIdentity;
}

}  // namespace

std::string_view rebuild_outcome_label(RebuildOutcome outcome) {
  return outcome == RebuildOutcome::KeptIdentity ? "KeptIdentity" : "NewIdentity";
}

// Reads the root, deletes the row and then clears the root's refusals, all under one hold of the
// store lock. A vault without a row is no error: the delete matches nothing and the last step is
// skipped.
Result<void> forget_vault_root_row(AccountStore& store, std::string_view vault_id) {
  // Matches rows of the signed-in account and rows without an e-mail. With nobody signed in the
  // inner select yields NULL, an equality with NULL is never true in SQL, and so only the rows
  // without an e-mail match.
  constexpr std::string_view kAccountRows = "(email IS NULL OR email = (SELECT email FROM account WHERE id = 0))";
  auto held = store.lock();
  if (!held) return failure<void>(std::move(held.error()));
  sqlite::Connection& conn = **held;

  std::optional<Bytes> root;
  {
    // The root has to be read before the delete, because the refusals are found by it and nothing
    // else here names it. The inner scope ends the select before the delete runs.
    auto select = conn.prepare("SELECT root FROM vault_roots WHERE local_vault_id = ?1 AND " + std::string(kAccountRows));
    if (!select) return failure<void>(std::move(select.error()));
    if (auto r = select->bind(1, vault_id); !r) return r;
    auto row = select->step();
    if (!row) return failure<void>(std::move(row.error()));
    if (*row) root = select->column_bytes(0);
  }
  auto deleted = [&]() -> Result<void> {
    auto del = conn.prepare("DELETE FROM vault_roots WHERE local_vault_id = ?1 AND " + std::string(kAccountRows));
    if (!del) return failure<void>(std::move(del.error()));
    if (auto r = del->bind(1, vault_id); !r) return r;
    auto done = del->step();
    if (!done) return failure<void>(std::move(done.error()));
    return {};
  }();
  // The store is told the result of each write, good or bad, before any early return.
  store.note_write(deleted);
  if (!deleted || !root) return deleted;

  auto refused = [&]() -> Result<void> {
    // If two vaults of the account name root R, forgetting the first leaves R's refusals alone
    // because the second row still exists; forgetting the second removes them. The outer e-mail
    // test has no NULL branch, so with nobody signed in nothing is deleted.
    auto del = conn.prepare(
        "DELETE FROM refused_lineage WHERE root = ?1 AND email = (SELECT email FROM account WHERE id = 0) AND "
        "NOT EXISTS (SELECT 1 FROM vault_roots WHERE root = ?1 AND " + std::string(kAccountRows) + ")");
    if (!del) return failure<void>(std::move(del.error()));
    if (auto r = del->bind_blob(1, *root); !r) return r;
    auto done = del->step();
    if (!done) return failure<void>(std::move(done.error()));
    return {};
  }();
  store.note_write(refused);
  return refused;
}

// Decides how the vault comes back, from cheap checks to destructive steps: nothing is discarded
// until the store has proved unreadable and the pending transition has been read.
Result<RebuildOutcome> rebuild_vault_sync_store(TransitionContext& c, std::string_view name) {
  // Used as a probe: the id itself is not needed. Success means the store is readable and the
  // rebuild is refused; only the error case goes on.
  auto stored = c.sync.stored_vault_id(c.local_vault_id);
  if (stored) return failure<RebuildOutcome>(AppError::sync(std::string(kRebuildReadableError)));
  // A newer build's store, or one of a schema this build does not share, is never thrown away.
  if (!is_sync_store_unreadable(stored.error()) || find_migration_conflict(stored.error())) {
    return failure<RebuildOutcome>(classify_sync_store_error(std::move(stored.error())));
  }

  auto pending = read_pending_transition(c.store, c.local_vault_id);
  if (!pending) return failure<RebuildOutcome>(std::move(pending.error()));
  if (*pending && is_enable_transition((*pending)->transition)) {
    // The damaged store is removed before the transition is resolved, so resolving works on an
    // empty one.
    if (auto r = discard_store(c); !r) return failure<RebuildOutcome>(std::move(r.error()));
    auto settled = resolve_lineage_transition(c, std::nullopt);
    if (!settled) return failure<RebuildOutcome>(std::move(settled.error()));
    // The early return needs both a transition that is no longer pending and a root row that
    // exists now. If either is missing, control falls to the row check below, whose two branches
    // discard the store again before building.
    if (*settled != TransitionOutcome::StillPending) {
      auto claimed = vault_root(c.store, c.local_vault_id);
      if (!claimed) return failure<RebuildOutcome>(std::move(claimed.error()));
      if (*claimed) {
        log::info(kTarget, kRebuildClaimedRootLog, {{"local_id", c.local_vault_id}});
        return RebuildOutcome::KeptIdentity;
      }
    }
  } else if (*pending) {
    log::warn(kTarget, kRebuildDroppedTransitionWarning,
              {{"local_id", c.local_vault_id}, {"kind", transition_kind_label((*pending)->transition)}});
    // Cleared before the rebuild starts, and a failure stops here with the store still in place.
    if (auto r = clear_pending_transition(c.store, c.local_vault_id); !r) {
      return failure<RebuildOutcome>(std::move(r.error()));
    }
  }

  auto row = vault_root(c.store, c.local_vault_id);
  if (!row) return failure<RebuildOutcome>(std::move(row.error()));
  // The row is read afresh rather than reused, since resolving the transition above may have
  // changed it. A row keeps the identity; no row leads to a new lineage.
  if (*row) return rebuild_onto_held_root(c, name);
  return rebuild_onto_new_lineage(c);
}

Result<RebuildOutcome> handle_rebuild_vault_request(std::string_view vault_id, const RebuildVaultInput& in) {
  if (in.reachability.load() == Reachability::Offline) return failure<RebuildOutcome>(AppError::offline());
  // The null test has to come first, as the degraded check goes through the pointer. Both cases
  // give the same answer.
  if (in.account == nullptr || in.account->degraded()) {
    return failure<RebuildOutcome>(AppError::rebuild_store_unavailable());
  }
  AccountStore& account = *in.account;
  {
    ClientAccountRelay session(in.shared);
    if (auto due = refresh_if_due(session, account, in.clock); !due) return failure<RebuildOutcome>(std::move(due.error()));
  }
  // The kit steps come before anything is discarded: a kit that cannot be published, or one the
  // user has not saved yet, stops the rebuild while the old store is still there.
  if (auto kit = ensure_account_kit_published(account, in.session_keys, in.config, in.shared, in.clock); !kit) {
    return failure<RebuildOutcome>(std::move(kit.error()));
  }
  if (auto unsaved = refuse_unsaved_recovery_kit(account); !unsaved) {
    return failure<RebuildOutcome>(std::move(unsaved.error()));
  }
  // Wipes itself on every way out of this function.
  auto key = unlocked_account_key(in.session_keys, in.config, in.clock);
  if (!key) return failure<RebuildOutcome>(std::move(key.error()));
  // Looked up before the rebuild, so a vault the configuration does not know is refused with its
  // store untouched.
  auto name = registered_vault_name(in.config, vault_id);
  if (!name) return failure<RebuildOutcome>(std::move(name.error()));

  // The context borrows a view of the account key, so the key declared above must outlive it.
  TransitionContext context{in.shared, in.sync,  in.unlocked, account,   in.state,
                            in.config, std::string(vault_id), key->view(), in.random, in.clock};
  auto outcome = rebuild_vault_sync_store(context, *name);
  if (!outcome) return outcome;

  // Locked only now because the new-lineage path takes this same client lock for itself during the
  // rebuild.
  auto client = lock_relay_client(in.shared);
  if (!client) return failure<RebuildOutcome>(std::move(client.error()));
  if (auto label = publish_vault_label(**client, in.sync, account, in.unlocked, in.config, vault_id, in.random);
      !label) {
    // A failed label is recorded in the sync state and logged, and the rebuild still counts as a
    // success. Only a failure to record it turns the answer into an error.
    auto flagged = in.state.flag_write_refused(vault_id, label.error());
    if (!flagged) return failure<RebuildOutcome>(std::move(flagged.error()));
    log::warn(kTarget, kRebuildLabelWarning, {{"local_id", vault_id}, {"error", label.error().message()}});
  }
  return outcome;
}

namespace {

SyncAnswer run_rebuild_vault(DispatchContext& c) {
  const auto* arguments = dynamic_cast<const VaultIdentityArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the rebuild request names no vault"));
  std::shared_ptr<Clock> hold;
  // The account pointer comes from a temporary shared pointer that lasts until this whole
  // statement ends, which covers the handler's run. It may be null, and the handler tests for
  // that.
  auto outcome = handle_rebuild_vault_request(
      arguments->vault_id, RebuildVaultInput{.shared = c.scheduler.relay_client(),
                                             .sync = *c.sync_db,
                                             .account = c.app.states().get<AccountStore>().get(),
                                             .unlocked = *c.unlocked,
                                             .session_keys = *c.session_keys,
                                             .state = *c.sync_state,
                                             .config = *c.config,
                                             .reachability = *c.reachability,
                                             .random = sync_protocol::os_random_bytes(),
                                             .clock = command_clock(c.app, hold)});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return nlohmann::ordered_json(std::string(rebuild_outcome_label(*outcome)));
}

}  // namespace

Result<nlohmann::ordered_json> send_then_round(SyncScheduler& scheduler, std::uint8_t tag, std::string vault_id) {
  // The id is copied into the request because it is needed again for the round. A failed request
  // asks for no round.
  auto answer = send_sync_request_and_wait(scheduler, tag, std::make_unique<VaultIdentityArguments>(vault_id));
  if (answer) scheduler.request_round(vault_id);
  return answer;
}

DispatchRow rebuild_vault_row() {
  // The account store is looked up by the handler itself: without one the answer is its own.
  return DispatchRow{.tag = kRebuildVaultTag,
                     .states = {DispatchState::SyncDb, DispatchState::UnlockedKeys, DispatchState::SessionKeys,
                                DispatchState::AppState, DispatchState::Reachability, DispatchState::SyncState},
                     .handler = run_rebuild_vault};
}

Result<nlohmann::ordered_json> sync_rebuild_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                  AppState& state) {
  // Checked on the calling side, so an unknown vault is refused before a request is queued.
  if (auto known = ensure_known_vault(state, sync_db.data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return send_then_round(scheduler, kRebuildVaultTag, std::move(vault_id));
}

Result<nlohmann::ordered_json> sync_new_vault_identity(std::string vault_id, SyncScheduler& scheduler) {
  // The sync thread refuses an unknown vault when it looks up the vault's name.
  return send_then_round(scheduler, kNewVaultIdentityTag, std::move(vault_id));
}

Result<nlohmann::ordered_json> sync_reestablish_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                      AppState& state) {
  if (auto known = ensure_known_vault(state, sync_db.data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return send_then_round(scheduler, kReestablishVaultTag, std::move(vault_id));
}

}  // namespace tovel::sync
