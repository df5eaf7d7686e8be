/*
 * Builds one vault's entry for the listings from its registry fields, the state of its folder and
 * the network check. Probes left empty fall back to "available" and to foreign_filesystem_kind.
 */
#include "kernel/warnings/network_fs.hpp"

#include <system_error>

#include "kernel/fs/foreign_fs.hpp"
#include "kernel/warnings/warnings.hpp"

namespace tovel {

namespace fs = std::filesystem;

VaultListingEntry vault_network_warning(const Vault& vault, const fs::path& data_root, AppState& state,
                                        const VaultListingProbes& probes) {
  const fs::path folder(vault.path);
  VaultListingEntry entry;
  entry.id = vault.id;
  entry.name = vault.name;
  entry.path = vault.path;
  std::error_code ec;
  // The error_code overload answers false for a folder that cannot be examined instead of
  // throwing, so the entry is still returned.
  entry.exists = fs::is_directory(folder, ec);
  entry.unavailable = probes.presence_unavailable ? probes.presence_unavailable(vault, data_root) : false;
  entry.display_path = root_text(folder);
  const auto kind = probes.filesystem_kind ? probes.filesystem_kind(folder) : foreign_filesystem_kind(folder);
  // The configuration is read only for folders on a listed filesystem.
  entry.root_on_network = kind.has_value() && !network_warning_dismissed(state, folder);
  return entry;
}

}  // namespace tovel
