#pragma once
// The sync thread's rows of the identity verbs a request reaches: a new permanent identity for a
// vault and its root re-established on the relay. Both need the account key unlocked, resolve the
// vault's open lineage transition first, answer `Offline` without any relay call while offline, and
// queue the kit cover sweep after a success.
#include <cstdint>
#include <memory>
#include <string>

#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/transition/outcome.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kNewVaultIdentityTag = 19;
inline constexpr std::uint8_t kReestablishVaultTag = 20;

// The vault's local id.
struct VaultIdentityArguments final : RequestArguments {
  explicit VaultIdentityArguments(std::string id) : vault_id(std::move(id)) {}
  std::string vault_id;
};

// One request's verb over the dispatch states: the vault's transition context, the account key it
// views (held apart so the view survives moves of this value) and the clock (the application's
// when one is managed, as tests do).
struct RequestVerb {
  std::shared_ptr<Clock> clock_hold;
  std::unique_ptr<Key32> account_key;
  std::unique_ptr<TransitionContext> context;
};
Result<RequestVerb> request_verb(DispatchContext& d, const std::string& vault_id);

DispatchRow new_vault_identity_row();
DispatchRow reestablish_vault_row();

}  // namespace tovel::sync
