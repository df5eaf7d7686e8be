/*
 * Decides whether a vault may be repaired, then hands the work to an identity step. Both handlers
 * settle an open lineage transition first, because it can change the very records they go on to
 * judge. The reset then tests the saved keys against the account key and goes on only if none of
 * them opens; the supersede needs a mark in the sync state and lets the held root choose between
 * two steps. On the way in, a command sends its tag, the dispatch row with that tag runs
 * `serve_repair`, and this builds the context that the handler borrows.
 */
#include "features/sync/commands/vault_reset.hpp"

#include <memory>
#include <utility>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/commands/identity.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/db/managed.hpp"
#include "features/sync/identity/rows.hpp"
#include "features/sync/identity/steps/supersede.hpp"
#include "features/sync/identity/verbs.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/transition/resolve.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"

namespace tovel::sync {
namespace {

// `T` appears only in the return type, so it cannot be deduced and the caller has to name it, as
// in `failure<void>(...)`.
template <class T>
Result<T> failure(AppError error) {
  return std::unexpected(std::move(error));
}

// An open transition carried out first; one still unfinished keeps every repair from starting.
Result<void> settle_open_transition(TransitionContext& c) {
  auto settled = resolve_lineage_transition(c, std::nullopt);
  if (!settled) return failure<void>(std::move(settled.error()));
  // A pending transition arrives as a successful result, so it is turned into an error here.
  // Without this the callers would start a second lineage change on top of a half-done one.
  if (*settled == TransitionOutcome::StillPending) return failure<void>(AppError::transition_pending());
  return {};
}

// An empty optional is a success and means that no id is recorded; only a failed read is an error.
Result<std::optional<VaultId>> synced_id_of(TransitionContext& c) {
  auto synced = read_sync_vault_id(c.sync, c.local_vault_id);
  if (!synced) return failure<std::optional<VaultId>>(classify_sync_store_error(std::move(synced.error())));
  return synced;
}

// Whether the sync store's wrapped data key still opens under the account key: none when the store
// holds no such key.
Result<std::optional<bool>> saved_data_key_opens(TransitionContext& c, const VaultId& synced) {
  auto stored = c.sync.wrapped_dek(c.local_vault_id);
  if (!stored) return failure<std::optional<bool>>(classify_sync_store_error(std::move(stored.error())));
  if (!*stored) return std::optional<bool>();
  auto wrapped = decode_wrapped_dek(**stored);
  // Bytes that do not decode are an error, not "does not open": a plain false would let the reset
  // go ahead on an unreadable record.
  if (!wrapped) return failure<std::optional<bool>>(std::move(wrapped.error()));
  // Any unwrap failure counts as false. The unwrapped key itself is dropped, as only the yes or no
  // matters here.
  return std::optional<bool>(sync_protocol::unwrap_dek(c.account_key, synced, *wrapped).has_value());
}

}  // namespace

Result<VaultId> require_synced_vault_id(const std::optional<VaultId>& synced) {
  if (!synced) return failure<VaultId>(AppError::sync("this vault has never been synced. Turn on sync, or use recovery instead"));
  return *synced;
}

// The row's generation is not looked at, so a caller that cares about it has to filter the row
// first, as the reset does.
bool root_opens_under_key(const std::optional<VaultRootRow>& row, sync_protocol::KeyView account_key) {
  return row && open_wrapped_root(account_key, row->root, row->wrapped_root).has_value();
}

Result<void> handle_reset_vault_request(TransitionContext& c, std::string_view name) {
  // Read before the settlement, since settling may change the id. If it was A and is B afterwards,
  // the request ends as a success without a reset. Two empty ids compare equal, so a vault that
  // was never synced goes on and is refused by `require_synced_vault_id`.
  auto before = synced_id_of(c);
  if (!before) return failure<void>(std::move(before.error()));
  if (auto r = settle_open_transition(c); !r) return r;
  auto after = synced_id_of(c);
  if (!after) return failure<void>(std::move(after.error()));
  // The settled transition already moved the vault onto another synced copy.
  if (*after != *before) return {};

  auto stored = c.sync.stored_vault_id(c.local_vault_id);
  if (!stored) return failure<void>(classify_sync_store_error(std::move(stored.error())));
  auto synced = require_synced_vault_id(*stored);
  if (!synced) return failure<void>(std::move(synced.error()));

  auto row = vault_root(c.store, c.local_vault_id);
  if (!row) return failure<void>(std::move(row.error()));
  // A row of another generation says nothing about this copy's key.
  const std::optional<VaultRootRow> counting = *row && (*row)->generation == *synced ? *row : std::nullopt;
  // One working key is enough to refuse. The root is tried first, so the data key is read only
  // when no counting root opens.
  if (root_opens_under_key(counting, c.account_key)) return failure<void>(AppError::sync(std::string(kResetKeyWorksError)));

  auto opens = saved_data_key_opens(c, *synced);
  if (!opens) return failure<void>(std::move(opens.error()));
  // With neither a data key nor a counting row there is nothing to replace. A missing data key
  // beside a counting row that failed to open still goes on to the reset.
  if (!*opens && !counting) return failure<void>(AppError::sync(std::string(kResetNoSavedKeyError)));
  // `*opens` says that a data key was stored, `**opens` that it opened. Testing only the first
  // would refuse a stored key that no longer opens, which is a case the reset is for.
  if (*opens && **opens) return failure<void>(AppError::sync(std::string(kResetKeyWorksError)));
  return reset_vault_onto_fresh_lineage(IdentityVerb{c, std::string(name), {}});
}

Result<void> handle_supersede_vault_request(TransitionContext& c, std::string_view name) {
  if (auto r = settle_open_transition(c); !r) return r;
  // Read after the settlement, so the marks are those it left behind. A vault without an entry
  // counts as unmarked and is refused.
  auto entry = read_sync_vault_state(c.state, c.local_vault_id);
  if (!entry) return failure<void>(std::move(entry.error()));
  // The relay-lost mark alone is not one of these: that copy is gone, not replaced.
  const bool marked = *entry && ((*entry)->write_refused || (*entry)->lineage_replaced || (*entry)->root_mismatch);
  if (!marked) return failure<void>(AppError::sync(std::string(kSupersedeNothingError)));

  // A failed read on the way counts as not holding the root.
  bool root_opens = false;
  if (auto synced = c.sync.stored_vault_id(c.local_vault_id); synced && *synced) {
    const auto held = seat_vault_history_key(c.sync, c.store, c.local_vault_id, **synced);
    root_opens = root_opens_under_key(held, c.account_key);
  }
  const IdentityVerb verb{c, std::string(name), {}};
  // A root that opens under the account key lets the generation be handed over; without one the
  // vault gets a new identity.
  return root_opens ? hand_over_vault_generation(verb) : start_new_vault_identity(verb);
}

namespace {

using S = DispatchState;

// The verb's context for the vault the request names, and the vault's label.
struct HeldRepair {
  RequestVerb verb;
  std::string name;
};

Result<HeldRepair> hold_repair(DispatchContext& d) {
  // The cast gives null both for a request without arguments and for one with arguments of another
  // type.
  const auto* arguments = dynamic_cast<const VaultIdentityArguments*>(d.request.arguments.get());
  if (!arguments) return failure<HeldRepair>(AppError::sync("the request names no vault"));
  auto verb = request_verb(d, arguments->vault_id);
  if (!verb) return failure<HeldRepair>(std::move(verb.error()));
  // Only the check matters here: a vault that is not registered ends the request, and the folder
  // found is not used.
  if (auto found = find_registered_vault(*d.config, arguments->vault_id); !found) {
    return failure<HeldRepair>(std::move(found.error()));
  }
  auto name = registered_vault_name(*d.config, arguments->vault_id);
  if (!name) return failure<HeldRepair>(std::move(name.error()));
  return HeldRepair{std::move(*verb), std::move(*name)};
}

template <class Handler>
SyncAnswer serve_repair(DispatchContext& d, Handler&& handler) {
  // `held` owns the context that the handler borrows by reference, so it has to stay alive until
  // the handler returns.
  auto held = hold_repair(d);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto done = handler(*held->verb.context, held->name); !done) return std::unexpected(std::move(done.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

DispatchRow reset_vault_row() {
  return DispatchRow{
      .tag = kResetVaultTag,
      .states = {S::SyncDb, S::UnlockedKeys, S::SessionKeys, S::AccountStore, S::SyncState, S::AppState,
                 S::Reachability},
      .offline_guard = true,
      .handler = [](DispatchContext& d) { return serve_repair(d, handle_reset_vault_request); }};
}

DispatchRow supersede_vault_row() {
  // Replacing the relay copy is what a user chooses to do now: the attempt itself tells whether the
  // relay is there, so no offline guard stands before it.
  return DispatchRow{.tag = kSupersedeVaultTag,
                     .states = {S::SyncDb, S::UnlockedKeys, S::SessionKeys, S::AccountStore, S::SyncState, S::AppState},
                     .handler = [](DispatchContext& d) { return serve_repair(d, handle_supersede_vault_request); },
                     .after_success = [](DispatchContext& d, const nlohmann::ordered_json&) {
                       // Runs only once the handler has succeeded, so a refused supersede queues
                       // no sweep.
                       queue_kit_cover_sweep(d.app, d.scheduler);
                     }};
}

Result<nlohmann::ordered_json> sync_reset_vault(std::string vault_id, SyncScheduler& scheduler) {
  return send_then_round(scheduler, kResetVaultTag, std::move(vault_id));
}

Result<nlohmann::ordered_json> sync_supersede_vault(std::string vault_id, SyncScheduler& scheduler) {
  return send_then_round(scheduler, kSupersedeVaultTag, std::move(vault_id));
}

// For the reset and the supersede the listed names follow the order of the function's parameters:
// `vaultId` for `vault_id`, then `scheduler`. A change to either signature needs the same change
// here.
void register_sync_repair_commands(CommandTable& table) {
  table.add("sync_rebuild_vault", CommandRun::Spawned, {"vaultId", "scheduler", "syncDb", "state"}, &sync_rebuild_vault);
  table.add("sync_new_vault_identity", CommandRun::Spawned, {"vaultId", "scheduler"}, &sync_new_vault_identity);
  table.add("sync_reestablish_vault", CommandRun::Spawned, {"vaultId", "scheduler", "syncDb", "state"},
            &sync_reestablish_vault);
  table.add("sync_reset_vault", CommandRun::Spawned, {"vaultId", "scheduler"}, &sync_reset_vault);
  table.add("sync_supersede_vault", CommandRun::Spawned, {"vaultId", "scheduler"}, &sync_supersede_vault);
}

}  // namespace tovel::sync
