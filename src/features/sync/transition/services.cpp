/*
 * Gathers the application's managed states and the unlocked account key into one context per call,
 * and runs the lineage transitions and recovery services over it. The context refers to those
 * states without owning them, so it travels with a holder that keeps them alive until the call
 * ends. The recovery services ask a source function for a new context whenever an operation needs
 * one, so they are not tied to where the states come from.
 */
#include "features/sync/transition/services.hpp"

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/recovery/lookups/lookups.hpp"
#include "features/sync/transition/rejoin.hpp"
#include "features/sync/transition/resolve.hpp"
#include "features/sync/transition/successor.hpp"
#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

AppError not_initialised() { return AppError::sync("sync state is not initialised"); }

// The managed states one resolution works over, held for the length of the call.
struct Managed {
  // Not owned here: it belongs to the caller, or to the shared pointer stored beside this struct
  // in the holder.
  SharedRelayClient* relay = nullptr;
  std::shared_ptr<SyncDb> sync;
  std::shared_ptr<UnlockedKeys> keys;
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<SyncState> state;
  std::shared_ptr<AppState> config;
  std::shared_ptr<SessionKeys> session_keys;
  std::shared_ptr<Clock> clock_hold;
  const Clock& clock() const { return clock_hold ? *clock_hold : system_clock(); }
};

Result<Managed> managed_states(AppHandle& app, SharedRelayClient* relay) {
  auto& s = app.states();
  Managed m{relay, s.get<SyncDb>(),  s.get<UnlockedKeys>(), s.get<AccountStore>(),
            s.get<SyncState>(),         s.get<AppState>(), s.get<SessionKeys>(),  s.get<Clock>()};
  // The clock is left out of this check because clock() falls back to the system clock when none
  // is managed.
  if (!m.relay || !m.sync || !m.keys || !m.store || !m.state || !m.config || !m.session_keys) {
    return std::unexpected(not_initialised());
  }
  return m;
}

// The relay client is the one given, else the managed one (the same client the scheduler holds).
Result<HeldTransitionContext> managed_context(AppHandle& app, SharedRelayClient* relay,
                                              std::string_view local_vault_id) {
  std::shared_ptr<SharedRelayClient> managed_relay;
  if (!relay) {
    managed_relay = app.states().get<SharedRelayClient>();
    // Null when no client is managed, which managed_states then reports as not initialised.
    relay = managed_relay.get();
  }
  auto m = managed_states(app, relay);
  if (!m) return fail(m);
  auto settings = sync_config(*m->config);
  if (!settings) return fail(settings);
  auto key = load_unlocked_account_key(*m->session_keys, *settings, unix_now_secs(m->clock()));
  if (!key) return fail(key);
  // The managed client is held next to the states, since Managed keeps just a raw pointer to it.
  // When the caller passed its own client this second member is empty, and the caller must keep
  // that client alive.
  auto held = std::make_shared<std::pair<Managed, std::shared_ptr<SharedRelayClient>>>(std::move(*m), managed_relay);
  // The holder is stored as a void pointer, but a shared pointer still destroys the original pair.
  // The key gets its own heap allocation so that views of it stay valid when the result is moved.
  HeldTransitionContext out{held, std::make_unique<Key32>(std::move(*key)), nullptr};
  const Managed& h = held->first;
  // Built from the held states, because the local ones have been moved from. Members are destroyed
  // in reverse order of declaration, so the context goes before the key it views and the states it
  // refers to.
  out.context = std::make_unique<TransitionContext>(TransitionContext{
      *h.relay, *h.sync, *h.keys, *h.store, *h.state, *h.config, std::string(local_vault_id), out.account_key->view(),
      sync_protocol::os_random_bytes(), h.clock()});
  return out;
}

// Each operation that needs the stores takes a context from the source and drops it on return, so
// no state is pinned between calls.
class LineageServices final : public RecoveryServices {
 public:
  explicit LineageServices(TransitionContextSource source) : source_(std::move(source)) {}

  Result<void> open_vault_history_under_root(const VaultId& vault, const RootId& root, const RootRecord& record,
                                             sync_protocol::KeyView root_key) override {
    // The check works on its arguments alone, so no context is requested and it works without
    // managed states.
    return HandoverRecordCheck().open_vault_history_under_root(vault, root, record, root_key);
  }

  Result<void> resolve_lineage_transition(std::string_view local_vault_id,
                                          const std::optional<VaultId>& expected) override {
    auto held = source_(local_vault_id);
    if (!held) return fail(held);
    // The namespace is needed because the member of the same name hides the free function. The
    // outcome is dropped: a transition still pending, or none at all, counts as success here.
    auto out = sync::resolve_lineage_transition(*held->context, expected);
    if (!out) return fail(out);
    return {};
  }

  Result<RejoinOutcome> rejoin_current_generation(std::string_view local_vault_id, const RootFound& found) override {
    auto held = source_(local_vault_id);
    if (!held) return fail(held);
    TransitionContext& c = *held->context;
    auto current = read_sync_vault_id(c.sync, c.local_vault_id);
    if (!current) return fail(current);
    auto joined = sync::rejoin_current_generation(c, found, *current);
    if (!joined) return fail(joined);
    // This interface has no value for a refusal, so the reason becomes the error.
    if (auto* refused = std::get_if<GenerationRefused>(&*joined)) return std::unexpected(std::move(refused->reason));
    return RejoinOutcome::Rejoined;
  }

  Result<std::optional<std::string>> fetch_vault_label(const VaultIndexEntry& entry,
                                                       sync_protocol::KeyView wrapping_key) override {
    // Reading a label uses the relay, store, clock and pacing but no local vault, so the id is
    // left empty.
    auto held = source_({});
    if (!held) return fail(held);
    const TransitionContext& c = *held->context;
    return sync::fetch_vault_label(LabelReads{c.relay, c.store, c.clock, c.pacing}, wrapping_key, entry);
  }

 private:
  TransitionContextSource source_;
};

}  // namespace

Result<TransitionOutcome> resolve_vault_transition(AppHandle& app, SharedRelayClient& relay,
                                                   std::string_view local_vault_id,
                                                   const std::optional<VaultId>& expected) {
  auto held = managed_context(app, &relay, local_vault_id);
  if (!held) return fail(held);
  return resolve_lineage_transition(*held->context, expected);
}

std::shared_ptr<RecoveryServices> make_recovery_services(TransitionContextSource source) {
  return std::make_shared<LineageServices>(std::move(source));
}

std::shared_ptr<RecoveryServices> make_recovery_services(AppHandle& app) {
  // The application is captured by reference and must outlive the services. The null client makes
  // each call look up the managed one.
  return make_recovery_services(
      [&app](std::string_view local_vault_id) { return managed_context(app, nullptr, local_vault_id); });
}

}  // namespace tovel::sync
