#pragma once
// Whether a vault id names a vault this program knows, by its state folder in
// the data root or by the registry in the configuration file.
#include <filesystem>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

class AppState;

// Known when the state folder exists as a directory and the id has the vault
// id form, or when the registry lists the id.
Result<void> ensure_known_vault_state_dir(AppState& state, const std::filesystem::path& state_dir,
                                          std::string_view id);
Result<void> ensure_known_vault(AppState& state, const std::filesystem::path& data_root, std::string_view id);
// The registry path of the first entry with this id, as written.
Result<std::filesystem::path> find_registered_vault(AppState& state, std::string_view id);

}  // namespace tovel
