/*
 * Switches sync on or off for one vault and asks for rounds. An enable passes from the command
 * through the scheduler to `run_enable_vault`, which gathers the stores for
 * `handle_enable_vault_request`; after a success `queue_enabled_vault` queues the vault's first
 * round. A disable skips the scheduler and changes the local stores and keys directly. The
 * enable's order matters: account and kit checks come before any vault key is touched, and the
 * label is published only after the keys are unlocked. Errors from the sync store pass through
 * `classify_sync_store_error`, so that a migration conflict reaches the user as such.
 */
#include "features/sync/commands/vault_sync.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/db/schema.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "features/sync/keys/unlock.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/resolve.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands";

// For steps that work on the sync store: a migration conflict is translated before the error is
// returned, and other errors pass through as they are.
template <class T>
Result<T> store_failure(AppError error) {
  return std::unexpected(classify_sync_store_error(std::move(error)));
}

}  // namespace

AppError classify_sync_store_error(AppError error) {
  const auto conflict = find_migration_conflict(error);
  if (!conflict) return error;
  std::int32_t newest = 0;
  // The highest version is searched for, so the order of the migration list does not matter.
  for (const auto& m : sync_db_migrations()) newest = std::max(newest, m.version);
  // Suppose the newest migration known here is 7. A recorded version 9 that is missing from the
  // list means the store was written by a newer build. A missing version 5, or a conflict of
  // another kind, means the two histories disagree and falls through to the divergent error.
  if (conflict->kind == MigrationConflictKind::Missing && conflict->version > newest) {
    return AppError::sync_data_newer_build();
  }
  return AppError::sync_data_divergent();
}

Result<std::string> registered_vault_name(AppState& config, std::string_view vault_id) {
  auto vaults = config.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  // The first entry with the id wins. Its name is copied into the result, because the list is
  // local to this call.
  const auto it = std::find_if(vaults->begin(), vaults->end(), [&](const Vault& v) { return v.id == vault_id; });
  if (it == vaults->end()) return std::unexpected(AppError::vault("unknown vault: " + std::string(vault_id)));
  return it->name;
}

Result<std::filesystem::path> resolve_present_vault(AppState& config, const std::filesystem::path& data_root,
                                                    std::string_view vault_id) {
  auto folder = find_registered_vault(config, vault_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Despite its name, `refused` holds a success when the vault is present and an error when it is
  // not. Being registered is not enough: the folder is handed out only after this second check.
  if (auto refused = vault_presence_refusal(check_vault_presence_by_id(data_root, vault_id, *folder), *folder);
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return std::move(*folder);
}

// A missing name or id ends the call with an error, while a missing root does not. The vault needs
// a stored id by now, so the enable calls this after `unlock_vault_keys`.
Result<void> publish_vault_label(RelayClient& client, SyncDb& sync, AccountStore& account, UnlockedKeys& unlocked,
                                 AppState& config, std::string_view vault_id, sync_protocol::RandomBytes& random) {
  auto name = registered_vault_name(config, vault_id);
  if (!name) return std::unexpected(std::move(name.error()));
  auto synced = sync.stored_vault_id(vault_id);
  if (!synced) return std::unexpected(std::move(synced.error()));
  if (!*synced) return std::unexpected(AppError::sync("this vault has no synced copy"));
  // Stays empty when the held root is absent or could not be read, and the label is then put
  // without a root id.
  std::optional<RootId> root;
  if (auto held = check_vault_sync_data_consistent(account, sync, vault_id, **synced); held && *held) {
    root = (*held)->root.root;
  }
  return put_vault_meta(client, unlocked, **synced, root, *name, random);
}

// The first source that names a root ends the search, and a read error falls through just like an
// empty answer. None therefore does not prove that the vault has no root. Only the first source is
// checked against `synced_vault_id`; the two fallbacks are taken as they stand.
std::optional<RootId> resolve_vault_root_id(SyncDb& sync, AccountStore& account, std::string_view vault_id,
                                            const VaultId& synced_vault_id) {
  if (auto held = check_vault_sync_data_consistent(account, sync, vault_id, synced_vault_id); held && *held) {
    return (*held)->root.root;
  }
  if (auto row = vault_root(account, vault_id); row && *row) return (*row)->root;
  if (auto cached = sync.read_vault_root(vault_id); cached && *cached) return (*cached)->root;
  return std::nullopt;
}

Result<void> handle_enable_vault_request(std::string_view vault_id, const EnableVaultInput& in) {
  if (in.reachability.load() == Reachability::Offline) return std::unexpected(AppError::offline());
  // A degraded store is refused like a missing one, before anything is sent or written.
  if (in.account == nullptr || in.account->degraded()) return std::unexpected(AppError::enable_store_unavailable());
  AccountStore& account = *in.account;
  {
    // The session over the shared relay client ends with this block, before the later steps use
    // the same client.
    ClientAccountRelay session(in.shared);
    if (auto due = refresh_if_due(session, account, in.clock); !due) return due;
  }
  // This and the recovery kit check below come before the vault's keys are opened or created, so a
  // failure in either leaves them untouched.
  if (auto kit = ensure_account_kit_published(account, in.session_keys, in.config, in.shared, in.clock); !kit) {
    return kit;
  }
  if (auto unsaved = refuse_unsaved_recovery_kit(account); !unsaved) return unsaved;
  // Wipes itself on every way out of this function.
  auto key = unlocked_account_key(in.session_keys, in.config, in.clock);
  if (!key) return std::unexpected(std::move(key.error()));

  // An id already present skips the settlement below and goes straight to unlocking the keys.
  auto synced = read_sync_vault_id(in.sync, vault_id);
  if (!synced) return store_failure<void>(std::move(synced.error()));
  if (!*synced) {
    // What an interrupted first enable staged is settled before a second identity is made.
    TransitionContext transition{in.shared, in.sync,        in.unlocked, account,   in.state,
                                 in.config, std::string(vault_id), key->view(), in.random, in.clock};
    // The context borrows the key's bytes through `key->view()`, so `key` has to outlive it. The
    // step takes the shared client itself and runs before that client is locked below.
    auto settled = resolve_lineage_transition(transition, std::nullopt);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled == TransitionOutcome::StillPending) return std::unexpected(AppError::transition_pending());
  }

  // Held until the function returns, so the unlock, the label and the asset scan all run under
  // this one lock.
  auto client = lock_relay_client(in.shared);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto unlocked = unlock_vault_keys(UnlockContext{**client, in.sync, account, in.unlocked, in.random, {}, {}},
                                        vault_id, key->view());
      !unlocked) {
    return store_failure<void>(std::move(unlocked.error()));
  }
  // A failed label does not undo the enable, since the keys are in place by now. The error is
  // passed to `flag_write_refused` and logged; only a failure to record it there ends the request
  // with an error.
  if (auto label = publish_vault_label(**client, in.sync, account, in.unlocked, in.config, vault_id, in.random);
      !label) {
    auto flagged = in.state.flag_write_refused(vault_id, label.error());
    if (!flagged) return std::unexpected(std::move(flagged.error()));
    log::warn(kTarget, kLabelPublishWarning, {{"local_id", vault_id}, {"error", label.error().message()}});
  }
  // The scan is optional: without a folder it is skipped, and its failure is only logged.
  if (in.folder) {
    if (auto scanned = scan_vault_assets(in.sync, in.write_lock, vault_id, *in.folder); !scanned) {
      log::warn(kTarget, kEnableAssetScanWarning, {{"local_id", vault_id}, {"error", scanned.error().message()}});
    }
  }
  return {};
}

Result<void> disable_vault_sync(std::string_view vault_id, SyncDb& sync, UnlockedKeys& unlocked, AccountStore& account,
                                SyncState& state, AppState& config) {
  if (auto known = ensure_known_vault(config, sync.data_root(), vault_id); !known) return known;
  auto pending = read_pending_transition(account, vault_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // A transition that the relay has not committed blocks the disable, while a committed one lets
  // it through.
  if (*pending && !(*pending)->relay_committed) return std::unexpected(AppError::transition_pending());
  // Switched off before any key is dropped. If a later step fails, the caller gets an error but
  // sync is already off.
  if (auto off = sync.set_sync_enabled(vault_id, false); !off) return store_failure<void>(std::move(off.error()));
  auto synced = sync.stored_vault_id(vault_id);
  if (!synced) return store_failure<void>(std::move(synced.error()));
  if (*synced) {
    if (auto removed = unlocked.remove_vault(**synced); !removed) return removed;
    // The history key is filed under the root, so it is released only when one of the sources
    // names a root. The stored vault id is left in place.
    if (auto root = resolve_vault_root_id(sync, account, vault_id, **synced)) {
      if (auto released = unlocked.release_history_key(sync, account, vault_id, *root); !released) return released;
    }
  }
  // Also reached by a vault without a stored id, so a disable that gets this far always clears the
  // root-lost mark.
  auto cleared = state.set_root_lost(vault_id, false);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

namespace {

SyncAnswer run_enable_vault(DispatchContext& c) {
  auto* arguments = dynamic_cast<EnableVaultArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the enable request names no vault"));
  auto write_lock = c.app.states().get<FileWriteLock>();
  if (!write_lock) return std::unexpected(sync_state_not_initialised());
  // A folder that is missing or not the recorded vault only leaves the asset scan out.
  std::optional<std::filesystem::path> folder;
  if (auto present = resolve_present_vault(*c.config, c.sync_db->data_root(), arguments->vault_id)) folder = std::move(*present);
  // Declared outside the call so that a clock placed in it by `command_clock` lives as long as the
  // reference in the input.
  std::shared_ptr<Clock> hold;
  // The account store may be null here, and the handler answers that with its own error. The
  // temporary that `.get()` is called on lives until the whole call expression ends, so the raw
  // pointer stays usable throughout the handler.
  auto done = handle_enable_vault_request(
      arguments->vault_id,
      EnableVaultInput{.shared = c.scheduler.relay_client(),
                       .sync = *c.sync_db,
                       .account = c.app.states().get<AccountStore>().get(),
                       .unlocked = *c.unlocked,
                       .session_keys = *c.session_keys,
                       .state = *c.sync_state,
                       .config = *c.config,
                       .reachability = *c.reachability,
                       .write_lock = *write_lock,
                       .folder = std::move(folder),
                       .random = sync_protocol::os_random_bytes(),
                       .clock = command_clock(c.app, hold)});
  if (!done) return std::unexpected(std::move(done.error()));
  return nlohmann::ordered_json(nullptr);
}

// The thread running this is the one that takes rounds, so nobody needs waking.
void queue_enabled_vault(DispatchContext& c, const nlohmann::ordered_json&) {
  // The arguments are read a second time here, so `run_enable_vault` must not move the id out of
  // them.
  auto* arguments = dynamic_cast<EnableVaultArguments*>(c.request.arguments.get());
  if (!arguments) return;
  auto guard = c.scheduler.queue_lock().lock();
  // If the queue cannot be locked, the round is simply not queued; the enable has already
  // succeeded and its answer stands.
  if (guard) (*guard)->queue_vault_round(arguments->vault_id);
}

}  // namespace

// No offline guard is set because the handler tests reachability itself, which is why
// `Reachability` is among its states.
DispatchRow enable_vault_row() {
  // The account store is looked up by the handler itself: without one the answer is its own.
  return DispatchRow{.tag = kEnableVaultTag,
                     .states = {DispatchState::SyncDb, DispatchState::UnlockedKeys, DispatchState::SessionKeys,
                                DispatchState::AppState, DispatchState::Reachability, DispatchState::SyncState},
                     .handler = run_enable_vault,
                     .after_success = queue_enabled_vault};
}

Result<nlohmann::ordered_json> sync_enable_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                 AppState& state) {
  // An unknown vault is refused here, before a request is sent to the sync thread.
  if (auto known = ensure_known_vault(state, sync_db.data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return send_sync_request_and_wait(scheduler, kEnableVaultTag, std::make_unique<EnableVaultArguments>(std::move(vault_id)));
}

// Runs on the calling thread, so it needs no round and works offline too.
Result<nlohmann::ordered_json> sync_disable_vault(std::string vault_id, SyncDb& sync_db, UnlockedKeys& unlocked,
                                                  AccountStore& account, SyncState& sync_state, AppState& state) {
  if (auto off = disable_vault_sync(vault_id, sync_db, unlocked, account, sync_state, state); !off) {
    return std::unexpected(std::move(off.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> sync_vault(std::string vault_id, SyncScheduler& scheduler,
                                          SharedReachability& reachability) {
  if (reachability.load() == Reachability::Offline) return std::unexpected(AppError::offline());
  // The null answer says only that a round was asked for, not how it went.
  scheduler.request_round(vault_id);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tovel::sync
