#pragma once
// The sync thread's rows of the identity verbs a request reaches: a new permanent identity for a
// vault and its root re-established on the relay. Both need the account key unlocked, resolve the
// vault's open lineage transition first, answer `Offline` without any relay call while offline, and
// queue the kit cover sweep after a success.
#include <cstdint>
#include <string>

#include "features/sync/scheduler/dispatch.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kNewVaultIdentityTag = 19;
inline constexpr std::uint8_t kReestablishVaultTag = 20;

// The vault's local id.
struct VaultIdentityArguments final : RequestArguments {
  explicit VaultIdentityArguments(std::string id) : vault_id(std::move(id)) {}
  std::string vault_id;
};

DispatchRow new_vault_identity_row();
DispatchRow reestablish_vault_row();

}  // namespace tovel::sync
