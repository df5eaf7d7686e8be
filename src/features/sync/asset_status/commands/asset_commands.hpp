#pragma once
// The attachments view's sync commands: list every asset with its sync state and the vault's
// totals, ask the next round to fetch one again, and delete one on this device only or on every
// device. Each runs one blocking task on the vault's sync store, folder and sync state; deleting
// everywhere only records a delete intent that the next round's asset lane publishes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/project.hpp"
#include "features/vaults/services.hpp"
#include "kernel/command/command.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync {

using DeleteScope = vaults::DeleteScope;

enum class SidecarOutcome : std::uint8_t { DeletedEverywhere = 0, DeletedHere = 1, Kept = 2 };

struct AssetDeleteOutcome {
  std::optional<std::string> sidecar;  // the transcript's vault-relative path, when the asset has one
  SidecarOutcome sidecar_outcome = SidecarOutcome::Kept;
  bool local_only = false;
};

// Whether any note of the vault references a file name.
using ReferenceCheck = std::function<Result<bool>(std::string_view name)>;

// Sidecar scope 1: on this device only; any other value: everywhere.
inline constexpr std::uint8_t kSidecarHereOnly = 1;

struct AssetDeleteTarget {
  SyncDb& db;
  ExhaustionState& exhaustion;
  const std::filesystem::path& root;
  std::string_view vault;
  ReferenceCheck referenced;
  TrashFile trash;  // the desktop trash when empty
  // Whether the asset's transcript is settled too (the storage clean-up asks for it per asset).
  bool settle_sidecar = true;
};

// The caller holds the file write lock.
Result<AssetDeleteOutcome> delete_asset_with_scope(const AssetDeleteTarget& target, std::string_view rel_path,
                                                   DeleteScope scope, std::uint8_t sidecar_scope);
Result<SidecarOutcome> settle_asset_sidecar(const AssetDeleteTarget& target, std::string_view sidecar_path,
                                            std::uint8_t sidecar_scope);
// Drops the path's delete intent and answers the `InvalidPath` error with the message.
AppError refuse_asset_delete(SyncDb& db, std::string_view vault, std::string_view path, std::string_view reason,
                             std::string message);
void drop_refused_intent(SyncDb& db, std::string_view vault, std::string_view path, std::string_view reason);

// Exactly 32 hexadecimal digits of either case.
std::optional<AssetId> parse_asset_id(std::string_view text);

// The vault storage clean-up's delete, through the same core (its transcript scope and reference
// test are the request's).
Result<vaults::AssetDeleteOutcome> storage_asset_delete(SyncDb& db, ExhaustionState& exhaustion,
                                                        const vaults::AssetDeleteRequest& request, TrashFile trash);

// Runs an asset command's task body: an exception escaping it (a crashed task) becomes the Sync error
// "<label> task failed: <what>", so the caller reads this command's own text, not the generic one.
Result<Json> run_asset_task(std::string_view label, const std::function<Result<Json>()>& body);

Result<Json> sync_asset_status(std::string vault_id, AppHandle& app);
Result<Json> sync_restore_asset(std::string vault_id, std::string asset_id, AppHandle& app);
Result<Json> sync_delete_asset_everywhere(std::string vault_id, std::string rel_path, Json scope, AppHandle& app);

void register_asset_sync_commands(CommandTable& table);

}  // namespace tovel::sync
