/*
 * Builds the two dispatch rows whose handlers run an identity verb on a vault. Both go through one
 * template that checks the arguments, opens the account key, settles the vault's open transition
 * and only then calls the verb. The rows differ in tag, verb and whether the vault must be
 * registered in the config. A success answers with JSON null.
 */
#include "features/sync/identity/rows.hpp"

#include <memory>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/identity/verbs.hpp"
#include "features/sync/recovery/forward.hpp"
#include "features/sync/transition/resolve.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

Result<RequestVerb> request_verb(DispatchContext& d, const std::string& vault_id) {
  RequestVerb out;
  out.clock_hold = d.app.states().get<Clock>();
  const Clock& clock = out.clock_hold ? *out.clock_hold : system_clock();
  auto settings = sync_config(*d.config);
  if (!settings) return fail(settings);
  auto key = load_unlocked_account_key(*d.session_keys, *settings, unix_now_secs(clock));
  if (!key) return fail(key);
  out.account_key = std::make_unique<Key32>(std::move(*key));
  // The key must already sit in its own allocation here, because the context takes a view of it.
  // The context is usable only while that key lives; as the last member of `RequestVerb` it is
  // destroyed first.
  out.context = std::make_unique<TransitionContext>(TransitionContext{
      d.scheduler.relay_client(), *d.sync_db, *d.unlocked, *d.account, *d.sync_state, *d.config, vault_id,
      out.account_key->view(), sync_protocol::os_random_bytes(), clock});
  return out;
}

namespace {

using S = DispatchState;

// The account key, the vault's registration when `registered`, then the vault's open transition
// resolved: one still pending keeps the verb from running.
template <class Verb>
SyncAnswer serve_verb(DispatchContext& d, bool registered, Verb&& verb) {
  // The cast gives null both for absent arguments and for another request's type, so both end in
  // the same error.
  const auto* arguments = dynamic_cast<const VaultIdentityArguments*>(d.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the request carries no arguments"));
  auto held = request_verb(d, arguments->vault_id);
  if (!held) return fail(held);
  if (registered) {
    if (auto found = find_registered_vault(*d.config, arguments->vault_id); !found) return fail(found);
  }
  // Any outcome other than `StillPending` lets the verb go on.
  auto open = resolve_lineage_transition(*held->context, std::nullopt);
  if (!open) return fail(open);
  if (*open == TransitionOutcome::StillPending) return std::unexpected(AppError::transition_pending());
  // A vault without a registered name still runs its verb, only with an empty label.
  std::optional<std::string> label;
  if (auto name = registered_vault_name(*d.config, arguments->vault_id)) label = std::move(*name);
  if (auto done = verb(IdentityVerb{*held->context, std::move(label), {}}); !done) return fail(done);
  return nlohmann::ordered_json(nullptr);
}

// The clock is not listed: `request_verb` looks it up itself and falls back to the system clock.
std::vector<S> verb_states() {
  return {S::SyncDb, S::UnlockedKeys, S::SessionKeys, S::AccountStore, S::SyncState, S::AppState, S::Reachability};
}

void sweep_after(DispatchContext& d, const nlohmann::ordered_json&) { queue_kit_cover_sweep(d.app, d.scheduler); }

}  // namespace

DispatchRow new_vault_identity_row() {
  return DispatchRow{.tag = kNewVaultIdentityTag,
                     .states = verb_states(),
                     .offline_guard = true,
                     .handler = [](DispatchContext& d) { return serve_verb(d, true, start_new_vault_identity); },
                     .after_success = sweep_after};
}

// Registration is not demanded here, so a vault absent from the config still reaches the verb.
DispatchRow reestablish_vault_row() {
  return DispatchRow{.tag = kReestablishVaultTag,
                     .states = verb_states(),
                     .offline_guard = true,
                     .handler = [](DispatchContext& d) { return serve_verb(d, false, reestablish_vault_identity); },
                     .after_success = sweep_after};
}

}  // namespace tovel::sync
