#pragma once
// The vault feature's managed state types under their table names. Declarations only: a unit that
// uses a type includes its own header, so the types' sources can look states up by name.

#include "kernel/command/command.hpp"

namespace tovel::vaults {
class ActiveVaultState;
struct VaultServices;
}  // namespace tovel::vaults

TOVEL_MANAGED_STATE(tovel::vaults::ActiveVaultState);
TOVEL_MANAGED_STATE(tovel::vaults::VaultServices);
