#pragma once
// The vault feature's managed state types under their table names.

#include "features/vaults/active_vault.hpp"
#include "features/vaults/services.hpp"
#include "kernel/command.hpp"

TOVEL_MANAGED_STATE(tovel::vaults::ActiveVaultState);
TOVEL_MANAGED_STATE(tovel::vaults::VaultServices);
