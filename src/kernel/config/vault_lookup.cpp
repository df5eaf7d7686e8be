/*
 * Decides whether a vault id is known and resolves ids to registered paths. The state folder is
 * checked first and the registry is read only when that check fails, so a registry error can't
 * reject a vault whose folder already proves it.
 */
#include "kernel/config/vault_lookup.hpp"

#include <string>
#include <system_error>

#include "kernel/config/config.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel {

namespace fs = std::filesystem;

Result<void> ensure_known_vault_state_dir(AppState& state, const fs::path& state_dir, std::string_view id) {
  // A leftover folder alone is not enough: stray folders in the data root
  // (backups, hand-made copies) must not pass as vaults.
  std::error_code ec;
  // The error_code overload keeps a failed file system check from throwing; it counts as no
  // directory, and the registry then decides.
  if (is_vault_id_form(id) && fs::is_directory(state_dir, ec)) return {};
  auto vaults = state.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) {
    if (v.id == id) return {};
  }
  return std::unexpected(AppError::vault("unknown vault: " + std::string(id)));
}

Result<void> ensure_known_vault(AppState& state, const fs::path& data_root, std::string_view id) {
  auto dir = vault_state_dir(data_root, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return ensure_known_vault_state_dir(state, *dir, id);
}

Result<fs::path> find_registered_vault(AppState& state, std::string_view id) {
  auto vaults = state.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& v : *vaults) {
    // The path is returned without checking that it exists.
    if (v.id == id) return fs::path(v.path);
  }
  return std::unexpected(AppError::vault("unknown vault: " + std::string(id)));
}

}  // namespace tovel
