#pragma once
// The registry commands behind the vault picker: listing the vaults, creating
// one (with its welcome note), opening a folder (with the adoption offer),
// closing, reopening a closed vault and confirming a vault's folder again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class CacheDb;
}  // namespace tovel

namespace tovel::vaults {

// A registered vault as the front end sees it: id, name, path, display_path, exists, unavailable,
// root_on_network, in this order.
Json vault_list_entry(AppState& state, const std::filesystem::path& data_root, const Vault& vault);
// The entry of the registered vault with this id; Vault "unknown vault: <id>".
Result<Json> vault_list_entry_by_id(AppState& state, const std::filesystem::path& data_root, std::string_view id);

Result<Json> list_vaults(AppState& state, CacheDb& cache);
Result<Json> create_vault(AppHandle& app, const std::optional<std::string>& path,
                          const std::optional<std::string>& name);
Result<Json> open_vault(AppHandle& app, const std::string& path, std::optional<bool> adopt);
Result<void> close_vault(AppHandle& app, std::string_view id);
Result<Json> reopen_vault(AppHandle& app, std::string_view store_id, std::string_view vault_hex,
                          const std::string& path);
Result<Json> reconfirm_vault(AppHandle& app, std::string_view id);

// The refusal of a folder whose presence witness (kept in the cache database of its id) does not
// confirm it; a folder with no witness passes, even when it does not exist yet. What a crash left
// beside that database is recovered first, so that it never refuses the folder for good.
Result<void> refuse_unconfirmed_folder(CacheDb& cache, std::string_view id, const std::filesystem::path& folder);

}  // namespace tovel::vaults
