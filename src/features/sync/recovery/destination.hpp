#pragma once
// Where a recovered vault goes: the folder name proposed for it, the one destination a recovery
// takes (a folder, or a name under the default vault location), the checks of that folder, and
// the closed stores a fresh copy sets aside.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/recovery/staged_stores.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/config/config.hpp"

namespace tovel::sync {

// A relay vault id given as text: 32 hexadecimal digits in either case once trimmed; "not a valid
// vault id: {}" with the trimmed text otherwise.
Result<VaultId> parse_vault_hex_id(std::string_view text);

// A free folder name under `parent` for the vault: the proposed name when it is one folder name,
// else "Vault " and the vault id's first 8 hex digits; no registered vault or local store may
// already claim the folder's local id.
Result<std::string> propose_recovery_name(const VaultId& vault, std::string_view proposed,
                                          const std::filesystem::path& parent, SyncDb& sync, AppState& config);

// Exactly one of a folder and a name; a name lands under `default_parent`, trimmed.
Result<vaults::VaultDestination> recovery_destination(const std::optional<std::string>& folder,
                                                      const std::optional<std::string>& name,
                                                      const std::filesystem::path& default_parent);

// Absent or empty passes; a folder with entries, a file, or one that cannot be read is refused.
Result<void> check_destination_folder(const vaults::VaultDestination& destination, AppState& config,
                                      const vaults::HeldVaultIds& held);

// The unregistered local stores that hold the vault id or its root, sorted and without repeats.
std::vector<std::string> stores_to_stage(const StoreBaseSurvey& survey, const VaultIndexEntry& entry);

}  // namespace tovel::sync
