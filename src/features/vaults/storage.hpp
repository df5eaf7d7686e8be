#pragma once
// What takes room in a vault: one walk of its countable files, the file
// classifiers, the inventory with each file's sync standing, the mention scan
// with the asset census, the summary and the unused-asset clean-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/assets/census.hpp"
#include "features/vaults/folders.hpp"
#include "features/vaults/services.hpp"
#include "kernel/command/command.hpp"
#include "kernel/error/error.hpp"

namespace tovel::vaults {

struct StorageEntry {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_ms;
  bool is_note = false;
};

struct StorageWalk {
  std::vector<StorageEntry> entries;  // by rel_path in byte order
  bool partial = false;
};

enum class FileKind : std::uint8_t { Note, Image, Audio, Sidecar, Video, Document, Other };
std::string_view file_kind_text(FileKind kind);

enum class SyncStanding : std::uint8_t { SyncOff, Synced, Syncing, NotSynced, StaysHere, NeedsAttention };
std::string_view sync_standing_text(SyncStanding standing);
std::string_view delete_scope_text(DeleteScope scope);

std::optional<std::string> lowercase_extension(std::string_view path);
bool is_under_assets(std::string_view path);
bool is_note_path(std::string_view path);
FileKind classify_file_kind(std::string_view path);
bool is_openable(std::string_view path);
std::string file_name_of(std::string_view path);
bool is_syncable_asset_path(std::string_view path);

StorageWalk walk_storage_figures(const std::filesystem::path& root);

SyncStanding sync_standing_of(std::string_view path, const AssetStatus* status, const StorageSyncView* view);

struct DeviceLabel {
  enum class Kind : std::uint8_t { ThisDevice, OtherDevice, External, Device } kind = Kind::OtherDevice;
  std::string name;
};
DeviceLabel device_label_for_actor(const HistoryActors& actors, std::uint64_t actor);

struct InventoryRow {
  std::string rel_path;
  std::string name;
  FileKind kind = FileKind::Other;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_ms;
  bool on_disk = true;
  SyncStanding standing = SyncStanding::SyncOff;
  bool openable = false;
  std::optional<DeviceLabel> last_synced_from;
  std::optional<AssetStatus> lifecycle;
  bool restorable = false;
  bool deletable = false;
  DeleteScope delete_scope = DeleteScope::LocalOnly;
};

struct StorageFigures {
  std::string vault_id;
  std::vector<InventoryRow> rows;
};

Result<StorageFigures> compute_storage_figures(const FolderContext& ctx, std::string_view vault_id,
                                               const std::filesystem::path& root);

Json inventory_row_json(const InventoryRow& row);
Json asset_status_json(const AssetStatus& status);

// The asset census as the storage views and their clean-up take it: the vault's census, then this
// feature's own keeps on top (notes under folders whose names are not UTF-8 count, a folder that
// cannot be read fails it, a mention differing only in ASCII letter case keeps the asset).
Result<std::vector<assets::AssetCensusEntry>> storage_census(const std::filesystem::path& root);

// Command bodies.
Result<Json> storage_summary_task(const FolderContext& ctx, std::string_view vault_id);
Result<Json> storage_inventory_task(const FolderContext& ctx, std::string_view vault_id);
Result<Json> storage_mentions_task(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path);
Result<Json> storage_unmentioned_task(const FolderContext& ctx, std::string_view vault_id);

struct UnusedAsset {
  std::string rel_path;
  DeleteScope scope = DeleteScope::LocalOnly;
};
Result<Json> storage_clean_unused_task(const FolderContext& ctx, std::string_view vault_id,
                                       const std::vector<UnusedAsset>& assets);

}  // namespace tovel::vaults
