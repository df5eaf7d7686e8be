#pragma once
// Store adoption: a vault folder that was renamed or moved gets a new id, and
// its earlier id's store folder (cache, history, sync, recovery) under the
// data root is moved over to the new id, so that its history and sync state
// carry on. The earlier id is then gone: no store folder, no registry entry,
// no closed record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class CacheDb;
}  // namespace tovel

namespace tovel::vaults {

struct AdoptionCandidate {
  std::string id;              // the earlier id, whose store folder exists
  std::optional<Vault> entry;  // its registry entry, when it still has one
  friend bool operator==(const AdoptionCandidate&, const AdoptionCandidate&) = default;
};

// The one earlier store folder whose presence witness names this folder, or none: when the new id
// has a store folder already, when two earlier ids claim the folder, or when a registered vault that
// claims it is still alive at its own folder. A data root that cannot be listed (other than
// missing) is an Io error. A witness behind a crash's hot journal is read once that is rolled back.
Result<std::optional<AdoptionCandidate>> find_adoptable_stores(CacheDb& cache, AppState& state,
                                                               const std::filesystem::path& folder,
                                                               std::string_view new_id);

// Retires the candidate's registry entry, moves its store folder to the new id and registers the
// folder. Every failure puts back what was done before it (two logged cases aside).
Result<Vault> adopt_vault_stores(AppHandle& app, const AdoptionCandidate& candidate, std::string_view new_id,
                                 const std::filesystem::path& folder);

}  // namespace tovel::vaults
