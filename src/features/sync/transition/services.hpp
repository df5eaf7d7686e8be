#pragma once
// The lineage transitions as the sync thread's handlers and rounds reach them: a vault's open
// transition resolved over the application's managed states, and the recovery services the
// rejoin and recovery requests take, filled by these operations.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "features/sync/recovery/rejoin.hpp"
#include "features/sync/transition/outcome.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// Over the managed states and `relay` (the scheduler's client): "sync state is not initialised"
// while a state it needs is not managed; the account key is the one cached for the configured
// e-mail.
Result<TransitionOutcome> resolve_vault_transition(AppHandle& app, SharedRelayClient& relay,
                                                   std::string_view local_vault_id,
                                                   const std::optional<VaultId>& expected = std::nullopt);

// One call's context and what keeps it valid (the states it refers to, the account key it views).
struct HeldTransitionContext {
  std::shared_ptr<void> hold;
  std::unique_ptr<Key32> account_key;
  std::unique_ptr<TransitionContext> context;
};
using TransitionContextSource = std::function<Result<HeldTransitionContext>(std::string_view local_vault_id)>;

// The recovery services over the lineage transitions, each call on a context from `source`.
std::shared_ptr<RecoveryServices> make_recovery_services(TransitionContextSource source);
// Over the application's managed states, looked up at each call (so they may be managed before
// the configuration is).
std::shared_ptr<RecoveryServices> make_recovery_services(AppHandle& app);

}  // namespace tovel::sync
