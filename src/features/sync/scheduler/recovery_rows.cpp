/*
 * Serves the requests that list, recover and rejoin vaults through the relay. Handlers that need
 * arguments check their type first; then the recovery services, the sync settings and the clock
 * are gathered and passed with the dispatch states to the recovery functions, whose result becomes
 * the JSON answer. All the rows are refused while the reachability is offline. After a recovery,
 * or a rejoin that really ended as rejoined, a kit cover sweep is queued.
 */
#include "features/sync/scheduler/recovery_rows.hpp"

#include <memory>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/recovery/picker.hpp"
#include "features/sync/recovery/target.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

// What every row of this block works with beyond the dispatch states: the recovery services, the
// `sync` section and the clock (the application's when one is managed, as tests do).
struct RecoveryInputs {
  std::shared_ptr<RecoveryServices> services;
  // Null when no clock is managed. Otherwise it keeps the managed clock alive for as long as these
  // inputs exist, which the reference returned by `clock()` relies on.
  std::shared_ptr<Clock> clock_hold;
  SyncConfig sync_config;
  const Clock& clock() const { return clock_hold ? *clock_hold : system_clock(); }
};

// Dereferences `c.config`, so every row whose handler comes through here must list `AppState`.
// Missing recovery services give the same error as a missing dispatch state.
Result<RecoveryInputs> recovery_inputs(DispatchContext& c) {
  RecoveryInputs inputs;
  inputs.services = c.app.states().get<RecoveryServices>();
  if (!inputs.services) return std::unexpected(sync_state_not_initialised());
  inputs.clock_hold = c.app.states().get<Clock>();
  auto config = sync_config(*c.config);
  if (!config) return std::unexpected(std::move(config.error()));
  inputs.sync_config = std::move(*config);
  return inputs;
}

// Rows without the unlocked keys (the target) still build the one context the library takes; an
// empty set stands in, and nothing on those paths writes a key.
template <class F>
SyncAnswer with_context(DispatchContext& c, UnlockedKeys& keys, F&& run) {
  auto inputs = recovery_inputs(c);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  RejoinContext context{RelayReads{c.scheduler.relay_client(), *c.account, inputs->clock()},
                        *c.sync_db,
                        keys,
                        *c.sync_state,
                        *c.config,
                        *inputs->services,
                        sync_protocol::os_random_bytes(),
                        {}};
  // `context` and `inputs` end with this frame, so `run` must finish its work before returning and
  // hand back an answer that refers to neither.
  return run(context, *inputs);
}

template <class A>
Result<const A*> arguments_of(DispatchContext& c) {
  // The cast gives null both for a request without arguments and for arguments of another type, so
  // one check covers both. The returned pointer is borrowed from the request, which outlives the
  // handler.
  const auto* arguments = dynamic_cast<const A*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the request carries no arguments"));
  return arguments;
}

SyncAnswer list_remote_vaults(DispatchContext& c) {
  auto inputs = recovery_inputs(c);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The listing builds only the relay reads, not a whole `RejoinContext`, which would need the
  // sync state and the unlocked keys that its row does not fetch.
  const RelayReads reads{c.scheduler.relay_client(), *c.account, inputs->clock()};
  auto listed = list_recovery_candidates(reads, *c.sync_db, *c.config, *c.session_keys, inputs->sync_config,
                                         *inputs->services);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return listed->serialize();
}

SyncAnswer recover_vault(DispatchContext& c) {
  auto arguments = arguments_of<RecoverVaultArguments>(c);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  return with_context(c, *c.unlocked, [&](RejoinContext& context, const RecoveryInputs& inputs) -> SyncAnswer {
    // Resolved before the recovery is started, so a default location that cannot be determined
    // ends the request with nothing recovered.
    auto parent = recovery_default_parent(c.app);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto vault = serve_recovery_request(context, *c.session_keys, inputs.sync_config, (*arguments)->request, *parent);
    if (!vault) return std::unexpected(std::move(vault.error()));
    return recovered_vault_entry(*vault);
  });
}

SyncAnswer rejoin(DispatchContext& c) {
  auto arguments = arguments_of<RejoinArguments>(c);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  return with_context(c, *c.unlocked, [&](RejoinContext& context, const RecoveryInputs& inputs) -> SyncAnswer {
    auto outcome = serve_rejoin_request(context, *c.session_keys, inputs.sync_config, (*arguments)->vault_id,
                                        (*arguments)->expected);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Every outcome is a success of the request, whether or not the vault was rejoined, so the
    // follow-up has to look at the label to tell them apart.
    return nlohmann::ordered_json(std::string(rejoin_outcome_label(*outcome)));
  });
}

SyncAnswer rejoin_target(DispatchContext& c) {
  auto arguments = arguments_of<RejoinArguments>(c);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  // `c.unlocked` is null here because this row does not list `UnlockedKeys`, so it cannot be
  // dereferenced as the recovery and the rejoin do.
  UnlockedKeys unused;
  return with_context(c, unused, [&](RejoinContext& context, const RecoveryInputs& inputs) -> SyncAnswer {
    auto target = serve_rejoin_target(context, *c.session_keys, inputs.sync_config, (*arguments)->vault_id);
    if (!target) return std::unexpected(std::move(target.error()));
    return serialize_rejoin_target(*target);
  });
}

void sweep_after(DispatchContext& c, const nlohmann::ordered_json&) { queue_kit_cover_sweep(c.app, c.scheduler); }

// Only a vault that now follows its successor can hold a root the kit does not cover yet.
void sweep_after_rejoined(DispatchContext& c, const nlohmann::ordered_json& outcome) {
  // Built with the same label function as the answer in `rejoin`, so the comparison holds even if
  // the label's text changes.
  if (outcome == nlohmann::ordered_json(std::string(rejoin_outcome_label(RejoinOutcome::Rejoined)))) {
    queue_kit_cover_sweep(c.app, c.scheduler);
  }
}

using S = DispatchState;

// The states of the rows that write a vault's identity and keys: the recovery and the rejoin.
std::vector<S> writing_states() {
  // `Reachability` is listed for the offline guard, which is skipped when that state was not
  // fetched. The order does not affect the answer: whichever state is missing, the error is the
  // same.
  return {S::SyncDb, S::UnlockedKeys, S::SessionKeys, S::AccountStore, S::SyncState, S::AppState, S::Reachability};
}

}  // namespace

Result<std::filesystem::path> recovery_default_parent(AppHandle& app) {
  auto services = app.states().get<vaults::VaultServices>();
  // Managed vault services supply their own environment for the lookup; the process environment is
  // used only when none are registered.
  return vaults::default_vault_location(services ? services->env : Env::process());
}

DispatchRow list_remote_vaults_row() {
  return DispatchRow{.tag = kListRemoteVaultsTag,
                     .states = {S::SyncDb, S::AccountStore, S::SessionKeys, S::AppState, S::Reachability},
                     .offline_guard = true,
                     .handler = list_remote_vaults};
}

DispatchRow recover_vault_row() {
  return DispatchRow{.tag = kRecoverVaultTag,
                     .states = writing_states(),
                     .offline_guard = true,
                     .handler = recover_vault,
                     .after_success = sweep_after};
}

DispatchRow rejoin_vault_row() {
  return DispatchRow{.tag = kRejoinVaultTag,
                     .states = writing_states(),
                     .offline_guard = true,
                     .handler = rejoin,
                     .after_success = sweep_after_rejoined};
}

// The states of the writing rows without `UnlockedKeys`, and no follow-up, so asking for a target
// never queues a sweep.
DispatchRow rejoin_target_row() {
  return DispatchRow{.tag = kRejoinTargetTag,
                     .states = {S::SyncDb, S::AccountStore, S::SessionKeys, S::AppState, S::SyncState, S::Reachability},
                     .offline_guard = true,
                     .handler = rejoin_target};
}

}  // namespace tovel::sync
