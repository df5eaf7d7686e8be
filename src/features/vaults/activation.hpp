#pragma once
// Vault activation: one registered vault becomes the active vault (watcher,
// asset scope, history actors, presence witness, sync scheduler, the active
// slot, all under the active-vault lock), then the work that was waiting for
// it is taken up again after the lock is released.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}  // namespace tovel

namespace tovel::vaults {

// The folder a registry entry names; a relative path is taken from the configuration file's folder.
std::filesystem::path vault_root_of(const AppState& state, const Vault& vault);
// The registry entry with this id; Vault "unknown vault: <id>".
Result<Vault> find_registered_vault_entry(AppState& state, std::string_view vault_id);

// The core of activation. The caller holds the active-vault lock and passes its slot. With an entry
// it makes that vault the active one; with none it deactivates. Fails only when the watcher cannot
// be armed, and then nothing has changed.
Result<void> activate_vault_stores(AppHandle& app, std::optional<std::string>& slot, const Vault* entry);

// The whole activation: fails only up to and including the core; every later step logs its own failure.
Result<void> run_vault_activation(AppHandle& app, std::string_view vault_id);

// Deactivates the vault when it is the active one (the active-vault lock taken for this alone).
Result<void> deactivate_if_active(AppHandle& app, std::string_view vault_id);

}  // namespace tovel::vaults
