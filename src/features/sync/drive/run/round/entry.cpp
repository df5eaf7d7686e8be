/*
 * Runs one sync round for a vault and settles what hangs on its outcome. The first run of the legs
 * may be followed by a second after a session refresh, and an unusable store by a rebuild with a
 * run of its own; the result that stands at the end is the one carried on. Changed paths are then
 * drained, history retention runs and the session is settled, before the result is turned into
 * marks or an error. The mapping comes last because it consumes the result that the steps before
 * it still read.
 */
#include "features/sync/drive/run/round/entry.hpp"

#include <memory>

#include "components/sync_protocol/ids.hpp"
#include "features/history/db/prune.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/run/round/advisory_watch.hpp"
#include "features/sync/drive/run/round/successor.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/watch/classify.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/vault_change.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::entry";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// The damaged store's own error; the damage verdict adds nothing to read.
std::string damage_text(const AppError& cause) {
  const AppError* damage = find_store_damage(cause);
  return damage != nullptr ? damage->message() : cause.message();
}

// `attempted` and `follow_up` are kept apart from `result`, so they still count when the rebuilt
// round ends in a relay refusal that becomes a mark.
struct Reseed {
  Result<void> result;
  bool attempted = false;
  bool follow_up = false;
};

// Rebuilds the vault's store once, from nothing but its identity, and runs the legs again on a
// fresh meter. `cause` is the error that called for it.
Reseed auto_reseed(const RoundInputs& in, AppError cause) {
  Reseed out{.result = {}, .attempted = true};
  // The id has to be in hand before the store is discarded, since it is written back afterwards.
  auto stored = in.sync_db->stored_vault_id(in.local_id);
  // Resident page states carry no vault id of their own, so the store is the one place to ask.
  std::optional<VaultId> synced = stored && *stored ? *stored : std::nullopt;
  if (!synced) {
    out.result = fail<void>(AppError::sync(
        "this vault's sync data can't be used or recovered. Turn sync off and on again for this vault: " +
        damage_text(cause)));
    return out;
  }
  // Asked before anything is discarded: a vault that isn't unlocked keeps its store, and the round
  // ends with the original error.
  auto unlocked = in.unlocked->lookup_vault(*synced);
  if (!unlocked) {
    out.result = fail<void>(std::move(unlocked.error()));
    return out;
  }
  if (!*unlocked) {
    out.result = fail<void>(std::move(cause));
    return out;
  }
  log::warn(kTarget, "sync.db unusable — auto-reseeding", {{"local_id", in.local_id}, {"original", cause.message()}});
  if (auto r = discard_sync_store(*in.sync_db, in.local_id); !r) {
    out.result = fail<void>(std::move(r.error()));
    return out;
  }
  // The gate of the new run reads this id and turns away a store without one as not enabled for
  // sync.
  if (auto r = store_vault_id(*in.sync_db, in.local_id, *synced); !r) {
    out.result = std::move(r);
    return out;
  }
  // Done before the legs start, so that they don't run on in-memory state kept for the old store.
  if (auto r = in.state->forget_vault(in.local_id); !r) {
    out.result = std::move(r);
    return out;
  }
  RoundMeter second(*in.clock, in.local_id);
  // Neither the heartbeat nor the explicit request is carried over to this run.
  out.result = run_round_legs(in, second.clock(), false, false);
  out.follow_up = second.clock().follow_up;
  // Only a run that succeeded is marked, and a failure to mark it then becomes the result.
  if (out.result) out.result = in.state->mark_reseeded(in.local_id);
  return out;
}

// The paths the round changed, reconciled into the index and announced once. Whether there were any.
bool drain_round_paths(const RoundInputs& in) {
  auto paths = in.state->take_vault_paths(in.local_id);
  if (!paths) {
    log::warn(kTarget, "could not drain the round's written paths",
              {{"local_id", in.local_id}, {"error", paths.error().message()}});
    return false;
  }
  // A round that only removed or moved notes changed the vault as much as one that wrote them.
  if (paths->written.empty() && paths->removed.empty() && paths->moved.empty()) return false;
  std::vector<std::filesystem::path> written;
  for (const std::string& rel : paths->written) written.push_back(in.vault_folder / rel);
  std::vector<std::string> removed(paths->removed.begin(), paths->removed.end());
  std::vector<VaultRename> moved;
  for (const auto& [from, to] : paths->moved) moved.push_back({from, to});
  VaultChangeScope scope = watch::classify_changed_paths(written, std::move(removed), std::move(moved), in.vault_folder);
  if (in.reconcile.cache != nullptr) {
    // The index is reconciled before the change is announced, so a listener that queries it can
    // find the new files. A failure only warns and the announcement still goes out. `scope` is
    // moved into the announcement, so it can't be read after that.
    if (auto done = reindex_paths_in_cache_db(*in.reconcile.cache, in.local_id, in.vault_folder,
                                              watch::reindex_scope_of(scope));
        !done) {
      log::warn(kTarget, "index reconcile after a sync round failed", {{"error", done.error().message()}});
    }
  }
  if (in.reconcile.app != nullptr) emit_vault_changed(*in.reconcile.app, in.local_id, std::move(scope));
  if (in.reconcile.reconcile_notifications) in.reconcile.reconcile_notifications(in.local_id);
  return true;
}

void observe_watch(const RoundInputs& in) {
  auto observed = observe_advisory_watch(*in.sync_db, in.local_id, *in.clock);
  // Told of the outcome either way, success included. A failed observation is logged and doesn't
  // fail the round.
  if (in.exhaustion != nullptr) in.exhaustion->note_io_result(observed);
  if (!observed) {
    log::warn(kTarget, "could not observe the advisory frontier watch",
              {{"local_id", in.local_id}, {"error", observed.error().message()}});
  }
}

// The round's result as the status shows it: refusals become marks and end with success.
Result<void> map_result(const RoundInputs& in, Result<void> result) {
  if (result) return {};
  const AppError& error = result.error();
  const AppError& inner = error.innermost();
  SyncState& state = *in.state;
  // The branches that call this set their mark first, so the refusal is on record even if the
  // offer fails. An error from the offer then replaces the refusal as the round's result.
  auto offer = [&] { return offer_rejoin_after_refusal(state, *in.relay, *in.account, *in.sync_db, *in.clock, in.local_id); };
  using V = AppError::Variant;
  // `mismatch` points into `result`'s error, so it is good only while `result` is alive and not
  // moved from.
  if (const auto* mismatch = inner.payload<err::RootMismatch>(); mismatch != nullptr && inner.variant() == V::RootMismatch) {
    if (auto r = state.mark_vault_refusal(in.local_id, RefusalKind::RootMismatch); !r) return r;
    if (auto r = offer(); !r) return r;
    if (auto r = follow_root_handover(state, *in.account, *in.sync_db, in.local_id, *mismatch); !r) {
      return fail<void>(std::move(r.error()));
    }
    const std::string current = mismatch->current ? sync_protocol::encode_hex16(*mismatch->current) : std::string("none");
    log::warn(kTarget, "the relay disagrees about this vault's synced identity — nothing was written",
              {{"local_id", in.local_id}, {"relay_epoch", mismatch->epoch}, {"relay_current", current}});
    return {};
  }
  if (inner.variant() == V::WriteRefused) {
    // The branch is chosen by the innermost error, but the whole chain is handed on here.
    if (auto r = state.flag_write_refused(in.local_id, error); !r) return fail<void>(std::move(r.error()));
    if (auto r = offer(); !r) return r;
    log::warn(kTarget, "the relay refused this device's write capability for the vault — its key is not the vault's",
              {{"local_id", in.local_id}});
    return {};
  }
  if (inner.variant() == V::RelayLost) {
    if (auto r = state.mark_vault_refusal(in.local_id, RefusalKind::RelayLost); !r) return r;
    if (auto r = offer(); !r) return r;
    log::warn(kTarget,
              "the relay holds no root for this vault and this device has lineage history — re-establishing it is the "
              "user's call",
              {{"local_id", in.local_id}});
    return {};
  }
  // Tested on the whole error, and no rejoin is offered here, unlike in the three branches above.
  if (is_vault_replaced_error(error)) {
    if (auto r = state.mark_vault_refusal(in.local_id, RefusalKind::LineageReplaced); !r) return r;
    log::warn(kTarget, "relay tombstoned this vault's lineage — rejoin or supersede", {{"local_id", in.local_id}});
    return {};
  }
  (void)state.record_vault_error(in.local_id, error.message(), RoundFailed{error}, relay_trace_id(error));
  // Sets a mark as the refusals do, yet the error is still returned. Neither of these two state
  // calls can change that result.
  if (is_history_divergence_error(error)) (void)state.mark_history_diverged(in.local_id);
  return result;
}

}  // namespace

bool error_calls_for_reseed(const AppError& error) {
  return is_sync_store_unreadable(error);
}

bool is_history_divergence_error(const AppError& error) {
  // Judged on the innermost error, so context wrapped around it doesn't hide the text. Rewording
  // that message where it is made would stop the match.
  const AppError& inner = error.innermost();
  return inner.variant() == AppError::Variant::Sync && inner.text() != nullptr &&
         inner.text()->starts_with("relay history diverges");
}

Result<bool> enter_sync_round(const RoundInputs& in, bool heartbeat_due, bool explicitly_requested) {
  RoundMeter meter(*in.clock, in.local_id);
  // A folder that fails the check ends the round before any relay call. It also returns ahead of
  // `map_result`, so no vault error is recorded for it here.
  if (auto refused = vault_presence_refusal(recheck_vault_presence(in), in.vault_folder); !refused) {
    return fail<bool>(std::move(refused.error()));
  }
  // A poisoned entry only loses the mark.
  (void)in.state->set_round_started(in.local_id, unix_now_ms(*in.clock));

  ClientAccountRelay session(*in.relay);
  // A failed refresh skips the legs but not the steps below: its error goes through the same
  // session and store checks as one from the legs.
  Result<void> result = refresh_if_due(session, *in.account, *in.clock);
  if (result) result = run_round_legs(in, meter.clock(), heartbeat_due, explicitly_requested);
  // Not a loop: if the second run is refused as well, its error stands.
  if (!result && error_is_session_unauthorized(result.error())) {
    if (auto refreshed = session.refresh(*in.account); !refreshed) {
      result = std::move(refreshed);
    } else {
      // The same meter: the second run spends what is left of the round's two minutes.
      result = run_round_legs(in, meter.clock(), heartbeat_due, explicitly_requested);
    }
  }

  bool reseed_attempted = false;
  bool follow_up = false;
  // Tested after the session retry, so store damage met on the second run gets its rebuild too.
  if (!result && error_calls_for_reseed(result.error())) {
    Reseed reseed = auto_reseed(in, std::move(result.error()));
    reseed_attempted = reseed.attempted;
    follow_up = reseed.follow_up;
    result = std::move(reseed.result);
  }

  // Drained after a failed round as well, since files written before the failure still need
  // indexing.
  const bool paths_changed = drain_round_paths(in);
  if (in.history != nullptr) history::history_retention_pass(*in.history, in.history_account, in.local_id);
  // Looks at the unmapped result, so a round the relay refused leaves the watch untouched even
  // though it ends as a success.
  if (result) observe_watch(in);
  settle_session_after_call(*in.account, result);

  // Joins the follow-up flags of two clocks, the rebuild's own and this round's. The value reaches
  // the caller only if the mapping below succeeds.
  const bool left_changes = paths_changed || reseed_attempted || follow_up || meter.clock().follow_up;
  if (auto mapped = map_result(in, std::move(result)); !mapped) return fail<bool>(std::move(mapped.error()));
  return left_changes;
}

}  // namespace tovel::sync
