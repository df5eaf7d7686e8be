#pragma once
// The lineage transitions as the sync thread's handlers and rounds reach them: a vault's open
// transition resolved over the application's managed states, and the recovery services the
// rejoin and recovery requests take, filled by these operations.
#include <memory>
#include <optional>
#include <string_view>

#include "features/sync/recovery/rejoin.hpp"
#include "features/sync/transition/outcome.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// "sync state is not initialised" while a state it needs is not managed; the account key is the
// one cached for the configured e-mail.
Result<TransitionOutcome> resolve_vault_transition(AppHandle& app, std::string_view local_vault_id,
                                                   const std::optional<VaultId>& expected = std::nullopt);

// Looks the states up at each call, so it may be managed before the configuration is.
std::shared_ptr<RecoveryServices> make_recovery_services(AppHandle& app);

}  // namespace tovel::sync
