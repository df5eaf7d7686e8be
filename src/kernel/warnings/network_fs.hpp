#pragma once
// The per-vault entry of the vault listings: whether the folder exists, whether its presence check
// fails, and whether it lies on a network or foreign filesystem whose warning was not dismissed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"

namespace tovel {

struct VaultListingEntry {
  std::string id;
  std::string name;
  std::string path;          // the registry's folder, as written
  std::string display_path;  // the folder as text (lossy UTF-8)
  bool exists = false;
  bool unavailable = false;
  bool root_on_network = false;
  friend bool operator==(const VaultListingEntry&, const VaultListingEntry&) = default;
};

// What an entry needs to know beyond the registry.
struct VaultListingProbes {
  // True when the vault presence verdict for (vault, data root) is neither confirmed nor
  // unwitnessed. Supplied by the owner of the presence witness; absent means available.
  std::function<bool(const Vault&, const std::filesystem::path& data_root)> presence_unavailable;
  // The listed filesystem holding a folder (the statfs seam); foreign_filesystem_kind when empty.
  std::function<std::optional<std::string_view>(const std::filesystem::path&)> filesystem_kind;
};

VaultListingEntry vault_network_warning(const Vault& vault, const std::filesystem::path& data_root, AppState& state,
                                        const VaultListingProbes& probes = {});

}  // namespace tovel
