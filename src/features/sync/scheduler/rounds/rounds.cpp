/*
 * Carries one vault through one call of the round loop. A `Call` gathers the managed states, then
 * a fixed sequence of gates either ends the call with an outcome or lets it go on to the loop's
 * entry, which runs the round with progress and boundary callbacks. Afterwards the outcome is
 * applied to the scheduler's sets, logged and sent to the window, whether or not a round ran. The
 * gates build on each other: later ones dereference stores that an earlier one found present, so
 * their order must be kept.
 */
#include "features/sync/scheduler/rounds/rounds.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/keys/bound.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/settle.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/scheduler/rounds/progress.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/services.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/db/mod.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::features::sync::scheduler";

// The managed states one call reads; a missing optional one stays null.
struct Call {
  AppHandle& app;
  SyncScheduler& scheduler;
  RoundLoop& loop;
  const std::string& vault;
  // Holding shared pointers keeps each state alive for the whole call. The first three are
  // non-null once step 1 passed, and `config`, `account` and `write_lock` once step 4 did;
  // `session_keys` and `reachability` may stay null to the end and are tested before each use.
  std::shared_ptr<SyncDb> sync_db;
  std::shared_ptr<UnlockedKeys> unlocked;
  std::shared_ptr<SyncState> state;
  std::shared_ptr<SessionKeys> session_keys;
  std::shared_ptr<AppState> config;
  std::shared_ptr<AccountStore> account;
  std::shared_ptr<FileWriteLock> write_lock;
  std::shared_ptr<SharedReachability> reachability;

  const Clock& clock() const { return *loop.clock; }
};

using Gate = std::optional<RoundOutcome>;
// An empty gate result lets the call go on; a value is the outcome the call ends with.
constexpr Gate kGoOn = std::nullopt;

// Step 1.
Gate require_round_stores(Call& c) {
  auto& states = c.app.states();
  c.sync_db = states.get<SyncDb>();
  c.unlocked = states.get<UnlockedKeys>();
  c.state = states.get<SyncState>();
  // Only these three end the call here. The others are judged in step 4, after readiness, so a
  // locked vault is reported as not ready even when one of them is missing.
  if (!c.sync_db || !c.unlocked || !c.state) return RoundOutcome::MissingState;
  c.session_keys = states.get<SessionKeys>();
  c.config = states.get<AppState>();
  c.account = states.get<AccountStore>();
  c.write_lock = states.get<FileWriteLock>();
  c.reachability = states.get<SharedReachability>();
  return kGoOn;
}

// The root an open transition's target generation derives from, with its wrapped key: the root
// it publishes, or for a hand-over or a rejoin the root this device holds when it is that root.
Result<std::optional<std::pair<RootId, Blob>>> transition_root(Call& c, const PendingTransition& open) {
  using Found = std::optional<std::pair<RootId, Blob>>;
  auto held_root = [&](const RootId& root) -> Result<Found> {
    auto row = vault_root(*c.account, c.vault);
    if (!row) return std::unexpected(std::move(row.error()));
    // A row naming a different root counts as not held, since its wrapped key would belong to the
    // wrong root.
    if (!*row || (*row)->root != root) return Found{};
    return Found{std::pair{(*row)->root, (*row)->wrapped_root}};
  };
  return std::visit(
      [&](const auto& t) -> Result<Found> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transition::Handover> || std::is_same_v<T, transition::Rejoin>) {
          return held_root(t.root);
        } else {
          // The other kinds carry the root and its wrapped key in the record itself, so the store
          // is not read.
          return Found{std::pair{t.publish.root, t.publish.blob}};
        }
      },
      open);
}

// Step 2's second case: the vault's keys are held, but the transition still open for it ends on
// a generation whose key is not.
Result<bool> transition_needs_keys(Call& c) {
  auto open = read_pending_transition(*c.account, c.vault);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return false;
  // The target generation is looked up, not the vault's present one: keys for the present
  // generation say nothing about the one the transition ends on.
  auto target = c.unlocked->lookup_vault(transition_target_generation((*open)->transition));
  if (!target) return std::unexpected(std::move(target.error()));
  return !*target;
}

// Opens the root of the open transition's target generation with the account key and caches the
// generation's keys. The caller must have found the account store present.
Result<void> unlock_transition_target(Call& c, sync_protocol::KeyView wrapping_key) {
  auto open = read_pending_transition(*c.account, c.vault);
  if (!open) return std::unexpected(std::move(open.error()));
  // The record is read anew here, so a transition that closed since `transition_needs_keys` ends
  // as a success with nothing cached.
  if (!*open) return {};
  auto root = transition_root(c, (*open)->transition);
  if (!root) return std::unexpected(std::move(root.error()));
  // Reached by a hand-over or a rejoin when this device holds no root for the vault, or a
  // different one.
  if (!*root) return std::unexpected(AppError::sync("this device holds no key for the open transition's root"));
  // The transition's root and wrapped key are put into the shape of a stored row because
  // `open_vault_root` takes one; no row is written here.
  VaultRootRow named;
  named.root = (*root)->first;
  named.wrapped_root = std::move((*root)->second);
  const VaultId& generation = transition_target_generation((*open)->transition);
  auto opened = open_vault_root(named, generation, wrapping_key);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return cache_vault_keys(*c.unlocked, named.root, generation, std::move(*opened));
}

// Step 2: a locked vault whose account key is still cached is unlocked without asking the user.
// Every failure only leaves the vault locked; readiness decides what that means.
void try_silent_unlock(Call& c) {
  // Step 4 has not run yet, so these stores may still be null and are tested before use.
  if (!c.session_keys || !c.config || !c.account) return;
  auto id = read_sync_vault_id(*c.sync_db, c.vault);
  if (!id || !*id) return;
  auto enabled = sync_enabled(*c.sync_db, c.vault);
  // A vault with sync switched off is left locked; `require_ready` then ends the call as not
  // ready.
  if (!enabled || !*enabled) return;
  auto held = c.unlocked->lookup_vault(**id);
  if (!held) return;
  bool for_transition = false;
  // Keys already held leave one reason to go on. With generation A cached and an open transition
  // to B whose keys are not, B is unlocked; without such a transition there is nothing to do.
  if (*held) {
    auto needs = transition_needs_keys(c);
    if (!needs || !*needs) return;
    for_transition = true;
  }

  // Gathering the steps in a lambda lets each failure return early and still end in the one log
  // line below.
  auto unlocked = [&]() -> Result<void> {
    auto key = cached_account_key_for_config(*c.session_keys, *c.config, unix_now_secs(c.clock()));
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(AppError::sync("no account key is cached within its lifetime"));
    // The transition's path works from the account store and the key cache, so it branches off
    // before the relay client's lock is taken.
    if (for_transition) return unlock_transition_target(c, **key);
    auto client = c.scheduler.relay_client().lock();
    if (!client) return std::unexpected(AppError::sync("the relay client's lock is poisoned"));
    // A vault with a sync id takes the path that opens its held root or its wrapped data key; it
    // makes no relay call.
    UnlockContext context{**client, *c.sync_db, *c.account, *c.unlocked, sync_protocol::os_random_bytes()};
    return unlock_vault_keys(context, c.vault, **key);
  }();
  if (!unlocked) {
    log::debug(kTarget, "silent unlock unavailable; vault stays locked",
               {{"local_id", c.vault}, {"error", unlocked.error().message()}});
  }
}

// Step 3. A read that fails does not end the call: the round's own gate sees the same store.
Gate require_ready(Call& c) {
  // Ready means a sync id, sync switched on and cached keys for that id. The keys are looked up
  // afresh, so a silent unlock in step 2 counts.
  auto id = read_sync_vault_id(*c.sync_db, c.vault);
  if (!id) return kGoOn;
  if (!*id) return RoundOutcome::NotReady;
  if (auto enabled = sync_enabled(*c.sync_db, c.vault); enabled && !*enabled) return RoundOutcome::NotReady;
  if (auto held = c.unlocked->lookup_vault(**id); held && !*held) return RoundOutcome::NotReady;
  return kGoOn;
}

// Step 4.
Gate require_account_stores(Call& c) {
  if (!c.account || !c.write_lock || !c.config) return RoundOutcome::MissingState;
  return kGoOn;
}

// Step 5.
Gate require_live_session(Call& c) {
  return c.account->session_expired() ? Gate(RoundOutcome::SkippedSessionExpired) : kGoOn;
}

// Step 6: offline skips without a relay call; an unreachable relay is probed first.
Gate require_reachable_relay(Call& c) {
  // Without a shared reachability there is nothing to judge by, and the round is simply tried.
  if (!c.reachability) return kGoOn;
  switch (c.reachability->load()) {
    case Reachability::Offline: return RoundOutcome::SkippedOffline;
    case Reachability::RelayUnreachable: {
      auto probed = probe_relay_health(c.scheduler.relay_client(), *c.reachability);
      // A failed probe and a relay that is still unreachable both end as `SkippedOffline`, so the
      // window reads "offline" for either.
      if (!probed || *probed == Reachability::Offline || *probed == Reachability::RelayUnreachable) {
        return RoundOutcome::SkippedOffline;
      }
      return kGoOn;
    }
    default: return kGoOn;
  }
}

// Step 7. An open record is resolved first: the relay may still be between two of its steps, so
// the round waits until the transition is carried out or settled.
Gate require_no_open_transition(Call& c) {
  auto record = read_pending_transition(*c.account, c.vault);
  // Unlike a failed read in `require_ready`, this one closes the gate: a round must not run while
  // it is unknown whether the vault's lineage is being changed.
  if (!record) {
    log::warn(kTarget, "this vault's lineage marker could not be read; the round is gated until it can",
              {{"local_id", c.vault}, {"error", record.error().message()}});
    return RoundOutcome::SkippedTransitionPending;
  }
  if (!*record) return kGoOn;
  // Without session keys no attempt is made to resolve the transition, and the vault waits for a
  // later call.
  if (!c.session_keys) return RoundOutcome::SkippedTransitionPending;
  auto resolved = resolve_vault_transition(c.app, c.scheduler.relay_client(), c.vault);
  if (!resolved) {
    log::debug(kTarget, "a lineage transition could not be resumed; retrying next round",
               {{"local_id", c.vault}, {"error", resolved.error().message()}});
    return RoundOutcome::SkippedTransitionPending;
  }
  if (*resolved == TransitionOutcome::StillPending) return RoundOutcome::SkippedTransitionPending;
  // Queued rather than run here, so the sweep does not hold up this round. Outcomes other than
  // `Handled` and `StillPending` go on without one.
  if (*resolved == TransitionOutcome::Handled) queue_kit_cover_sweep(c.app, c.scheduler);
  return kGoOn;
}

// Step 8: the relay's binding of the vault's generation, taken over when this device lost its own.
Result<BoundRootAdoption> check_vault_root(Call& c) {
  auto settings = sync_config(*c.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // An account key that cannot be loaded is an error here, which `require_bound_root` treats like
  // any failed check.
  auto key = load_unlocked_account_key(*c.session_keys, *settings, unix_now_secs(c.clock()));
  if (!key) return std::unexpected(std::move(key.error()));
  ClientAccountRelay session(c.scheduler.relay_client());
  return with_session<BoundRootAdoption>(session, *c.account, c.clock(), [&]() -> Result<BoundRootAdoption> {
    // The lock is taken inside the callback, so it is not held during the work `with_session` does
    // before and after it.
    auto client = c.scheduler.relay_client().lock();
    if (!client) return std::unexpected(AppError::sync("the relay client's lock is poisoned"));
    return adopt_bound_root(**client, *c.sync_db, *c.account, *c.unlocked, c.vault, *key, sync_protocol::os_random_bytes());
  });
}

Gate require_bound_root(Call& c) {
  if (!c.session_keys) return kGoOn;
  auto verdict = check_vault_root(c);
  // A failed check falls back on the last stored verdict: a vault already marked as root lost
  // stays paused, and one without the mark goes on to its round.
  if (!verdict) {
    log::debug(kTarget, "the vault's root could not be checked; retrying next round",
               {{"local_id", c.vault}, {"error", verdict.error().message()}});
    auto entry = c.state->read_vault(c.vault);
    if (entry && *entry && (*entry)->root_lost) return RoundOutcome::SkippedRootLost;
    return kGoOn;
  }
  // `Unbound` is the one verdict that pauses the vault. The others clear the mark, so an earlier
  // pause ends with the first check that returns one of them.
  if (*verdict == BoundRootAdoption::Unbound) {
    auto was_lost = c.state->set_root_lost(c.vault, true);
    // The setter hands back the earlier value, so the warning is logged when the mark is first set
    // and not on each later round.
    if (was_lost && !*was_lost) {
      log::warn(kTarget, "this vault's root is lost and the relay binds its generation to none; its rounds are paused",
                {{"local_id", c.vault}});
    }
    return RoundOutcome::SkippedRootLost;
  }
  (void)c.state->set_root_lost(c.vault, false);
  if (*verdict == BoundRootAdoption::Adopted) queue_kit_cover_sweep(c.app, c.scheduler);
  // An unfit root marks the vault's writes as refused but leaves the gate open, so the round still
  // runs.
  if (*verdict == BoundRootAdoption::Unfit) (void)c.state->set_write_refused(c.vault, true);
  return kGoOn;
}

// Step 12. Every part degrades to a log line: the round's outcome is already decided.
void after_round_heartbeat(Call& c, bool round_succeeded) {
  // The marks are taken before the early returns below, so they are spent even when no heartbeat
  // step can follow.
  const auto [first_mark, second_mark] = take_heartbeat_marks(c.loop.heartbeat, *c.state, c.vault, round_succeeded);
  if (!c.session_keys) return;
  // The password-change classification comes before the test for a cached account key, so it is
  // still called when that key is gone.
  if (auto settings = sync_config(*c.config)) {
    ClassificationMemory memory(c.loop.classified, *c.state);
    classify_password_change(ClassifyInput{memory, *c.session_keys, *settings, *c.sync_db, *c.account,
                                           c.scheduler.relay_client(), c.vault, c.clock().steady_now(), c.clock()});
  }
  // The heartbeat speaks for the account: without its cached keys there is nothing to sign with.
  auto cached = cached_account_key_for_config(*c.session_keys, *c.config, unix_now_secs(c.clock()));
  if (!cached || !*cached) return;
  const auto& calls = c.loop.heartbeat_calls;
  const std::uint64_t now_secs = unix_now_secs(c.clock());
  // Derived afresh rather than reused from the round's inputs, because the cached key may have
  // passed its lifetime while the round ran.
  auto capability =
      seated_account_capability(*c.session_keys, *c.config, c.scheduler.relay_client(), c.clock(), c.vault);
  // The call borrows its values: `capability` points into the local optional, so a step must not
  // keep the pointer after it returns.
  const HeartbeatCall call{c.app,    c.vault,  round_succeeded, first_mark, second_mark,
                           now_secs, capability ? &*capability : nullptr};
  // Publishing needs the capability, while classifying below is called without one too and then
  // sees a null pointer.
  if (capability && calls.publish) {
    if (auto published = calls.publish(call); !published) {
      log::debug(kTarget, "heartbeat publish unavailable",
                 {{"local_id", c.vault}, {"error", published.error().message()}});
    }
  }
  if (calls.classify) {
    if (auto classified = calls.classify(call); !classified) {
      log::debug(kTarget, "heartbeat classification unavailable",
                 {{"local_id", c.vault}, {"error", classified.error().message()}});
    }
  }
}

// Steps 10 to 13: the round with its callbacks, the heartbeat marks and the reachability it leaves.
RoundOutcome run_one_round(Call& c, const std::filesystem::path& folder, bool was_requested,
                           std::uint8_t& round_changed, const std::function<void()>& serve_waiting) {
  const ActivityNotifier notify = activity_notifier(c.app);
  // Pages and assets each have their own throttle time and activity, so a burst of asset reports
  // cannot hold back page reports. The hooks capture both by reference, so they must outlive the
  // call to the entry.
  ProgressCallbackState pages(c.app, c.clock(), c.vault, folder.string(), notify);
  ProgressCallbackState assets(c.app, c.clock(), c.vault, folder.string(), notify);
  // Asked before the round because the answer is handed to the entry, and a successful round may
  // record a new instant afterwards.
  const bool heartbeat_due = should_publish_heartbeat(c.loop.heartbeat, *c.state, c.vault);

  RoundInputs in;
  in.local_id = c.vault;
  in.vault_folder = folder;
  in.relay = &c.scheduler.relay_client();
  // The inputs borrow raw pointers from the states `c` holds, which stay alive until the call
  // ends.
  in.sync_db = c.sync_db.get();
  in.unlocked = c.unlocked.get();
  in.account = c.account.get();
  if (c.session_keys) {
    // An empty result does not stop the round; it goes ahead without the capability.
    in.account_capability =
        seated_account_capability(*c.session_keys, *c.config, c.scheduler.relay_client(), c.clock(), c.vault);
  }
  in.state = c.state.get();
  // The history retention pass after the round reads the account's view of the history plane.
  if (auto history = c.app.states().get<history::HistoryDb>()) {
    in.history = history.get();
    if (auto reads = c.app.states().get<history::HistoryReadServices>()) in.history_account = reads->account.get();
  }
  in.write_lock = c.write_lock.get();
  in.exhaustion = c.app.states().get<ExhaustionState>().get();
  in.clock = &c.clock();
  // Lets requests waiting in the queue be served while a long round is under way, instead of after
  // its end.
  in.hooks.boundary = serve_waiting;
  in.hooks.progress = [&pages](std::string_view, RoundProgress progress) {
    emit_sync_progress(pages, progress.synced, progress.total);
  };
  in.hooks.asset_progress = [&assets](std::string_view, const RoundHooks::AssetProgress& moving) {
    emit_sync_asset_progress(assets, AssetProgressReport{std::string(moving.path), moving.done, moving.total,
                                                         moving.transferred_bytes, moving.total_bytes});
  };
  in.reconcile.cache = c.app.states().get<CacheDb>().get();
  in.reconcile.app = &c.app;
  in.legs = c.loop.legs;

  Result<bool> result = c.loop.entry(in, heartbeat_due, was_requested);
  // 1 for a round that changed something, 0 for one that did not. After an error the caller's
  // value is left as it was.
  if (result) round_changed = *result ? 1 : 0;

  // Called after a failed round as well: the marks still have to be taken, though no new instant
  // is recorded then.
  after_round_heartbeat(c, result.has_value());

  if (c.reachability) {
    const AppError* error = result ? nullptr : &result.error();
    // The new reachability is computed from the old one inside the update. A null error stands for
    // a round that succeeded.
    c.reachability->update([error](Reachability old) { return after_round(old, error); });
  }
  std::optional<ActorId> actor;
  // If the id cannot be read the actor stays empty, and the totals are refreshed all the same.
  if (auto id = c.account->device_actor_id()) actor = *id;
  refresh_asset_totals(c.loop.asset_totals, *c.sync_db, *c.state, c.vault, actor);
  if (!result) {
    log::warn(kTarget, "scheduled sync round failed", {{"local_id", c.vault}, {"error", result.error().message()}});
    // Both ways out close the two activities, or the feed would keep showing work that has ended.
    finish_round_activities(pages.activity, assets.activity, &result.error());
    return RoundOutcome::RoundError;
  }
  finish_round_activities(pages.activity, assets.activity, nullptr);
  return RoundOutcome::Completed;
}

RoundOutcome decide_and_run(Call& c, bool was_requested, std::uint8_t& round_changed,
                            const std::function<void()>& serve_waiting) {
  if (auto end = require_round_stores(c)) return *end;
  try_silent_unlock(c);
  // The order matters: step 4 has to pass before the gates after it dereference the account store
  // and the config, and the local checks come before those that may call the relay. The first
  // outcome ends the call.
  for (Gate (*gate)(Call&) : {require_ready, require_account_stores, require_live_session, require_reachable_relay,
                              require_no_open_transition, require_bound_root}) {
    if (auto end = gate(c)) return *end;
  }
  // Looked up after the gates, which may take a while on relay calls, so a vault unregistered in
  // the meantime ends as gone.
  auto folder = find_registered_vault(*c.config, c.vault);
  if (!folder) return RoundOutcome::VaultGone;
  return run_one_round(c, *folder, was_requested, round_changed, serve_waiting);
}

// Step 14 with the follow-up round a leg asked for.
bool queue_after_outcome(Call& c, RoundOutcome outcome) {
  // A poisoned lock is taken all the same: giving up here would leave the sets as if this call had
  // not ended.
  auto guard = c.scheduler.queue_lock().lock_ignoring_poison();
  const bool already = apply_outcome_to_sets(*guard, c.vault, outcome);
  // The state is null when step 1 ended the call without finding it. The follow-up is queued after
  // the outcome is applied, so it is not parked along with a vault that was not ready.
  if (c.state) {
    if (auto more = c.state->take_more_rounds(c.vault); more && *more) guard->requeue_round(c.vault);
  }
  return already;
}

void log_outcome(std::string_view vault, RoundOutcome outcome, bool already_not_ready, bool round_changed) {
  // The fields only view their values: the outcome's name must outlive them.
  const std::string outcome_name = outcome_debug_name(outcome);
  const log::Fields fields{{"local_id", vault}, {"outcome", outcome_name}};
  if (outcome == RoundOutcome::NotReady) {
    // A vault that stays not ready is probed again and again; only its first entry goes to the
    // info log.
    if (already_not_ready) {
      log::debug(kTarget, "sync readiness probe remains not-ready", fields);
    } else {
      log::info(kTarget, "sync vault entered not-ready state", fields);
    }
  } else if (outcome == RoundOutcome::Completed && !round_changed) {
    log::debug(kTarget, "sync round complete", fields);
  } else {
    log::info(kTarget, "sync round complete", fields);
  }
}

}  // namespace

// Returns whether the vault was already held as not ready before this call, and false for any
// other outcome. The caller holds the queue lock.
bool apply_outcome_to_sets(SchedulerState& sets, std::string_view vault, RoundOutcome outcome) {
  if (outcome != RoundOutcome::NotReady) {
    sets.release_not_ready(vault);
    return false;
  }
  // Read before the sets are changed, since both paths below alter `not_ready`.
  const bool already = sets.not_ready.contains(vault);
  if (sets.requested.contains(vault)) {
    // Asked for again during the call: the user wants it tried, not held.
    if (auto it = sets.not_ready.find(vault); it != sets.not_ready.end()) sets.not_ready.erase(it);
    return already;
  }
  // With A in `pending` alone, a not-ready outcome moves A to `parked`, adds it to `not_ready` and
  // returns false. The same outcome again, with A still held, returns true.
  if (auto it = sets.pending.find(vault); it != sets.pending.end()) {
    sets.pending.erase(it);
    sets.parked.emplace(vault);
  }
  sets.not_ready.emplace(vault);
  return already;
}

// Derives the account-write capability from the cached account key. Failures are logged and come
// back as none, so callers go on without it instead of ending the round.
std::optional<sync_protocol::Key32> seated_account_capability(SessionKeys& keys, AppState& config,
                                                              SharedRelayClient& relay, const Clock& clock,
                                                              std::string_view vault) {
  auto key = cached_account_key_for_config(keys, config, unix_now_secs(clock));
  if (!key) {
    log::warn(kTarget, "could not read the seated wrapping key; the round's account writes go without its capability",
              {{"local_id", std::string(vault)}, {"error", key.error().message()}});
    return std::nullopt;
  }
  // No cached key is an ordinary state and passes without a log line, unlike a read that failed.
  if (!*key) return std::nullopt;
  auto capability = [&]() -> Result<sync_protocol::Key32> {
    auto client = relay.lock();
    if (!client) return std::unexpected(AppError::sync("the relay client's lock is poisoned"));
    // The relay's address goes into the derivation along with the key, so the client's lock is
    // held while it is read.
    return account_write_for_relay((*client)->base_url, **key);
  }();
  if (!capability) {
    log::warn(kTarget, "could not derive the account capability from the seated wrapping key",
              {{"local_id", std::string(vault)}, {"error", capability.error().message()}});
    return std::nullopt;
  }
  return std::move(*capability);
}

void run_vault_sync_rounds(AppHandle& app, SyncScheduler& scheduler, RoundLoop& loop, const std::string& vault,
                           bool was_requested, std::uint8_t& round_changed,
                           const std::function<void()>& serve_waiting) {
  // The eight empty pointers are filled by `require_round_stores`. `c` keeps references to the
  // arguments, so it must not outlive this function.
  Call c{app, scheduler, loop, vault, {}, {}, {}, {}, {}, {}, {}, {}};
  const RoundOutcome outcome = decide_and_run(c, was_requested, round_changed, serve_waiting);
  const bool already_not_ready = queue_after_outcome(c, outcome);
  log_outcome(vault, outcome, already_not_ready, round_changed != 0);
  // The round is over whatever its outcome: a stored progress left behind would read as a round
  // still running to every status read after it.
  if (auto state = app.states().get<SyncState>()) (void)state->clear_vault_progress(vault);
  // Sent last, after the sets and the stored progress have been dealt with, so a listener that
  // reads the status on this event does not get ahead of them.
  app.emit("sync://complete", sync_complete_payload(vault, outcome));
}

RoundRunner make_round_runner(std::shared_ptr<RoundLoop> loop) {
  // The runner owns a share of the loop, so the recorded instants and totals live on between calls
  // for as long as a copy of the runner exists.
  return [loop = std::move(loop)](AppHandle& app, SyncScheduler& scheduler, const std::string& vault,
                                  bool was_requested, std::uint8_t& round_changed,
                                  const std::function<void()>& serve_waiting) {
    run_vault_sync_rounds(app, scheduler, *loop, vault, was_requested, round_changed, serve_waiting);
  };
}

}  // namespace tovel::sync
