#pragma once
// Taking in pages of the relay's asset register: every record opened and checked, judged by
// revision against the row this device holds, and the vault's asset table and files brought in
// line with it (an edit on top of held bytes replaces them, a genuine race keeps both, a rename
// moves the file, a tombstone trashes only the bytes it names). Nothing is downloaded here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/moving.hpp"
#include "features/sync/drive/assets/project.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// One page of the register as the relay served it: records in relay order, and how far the
// register stream is covered once they are taken in.
struct AssetRegisterPage {
  std::vector<batch::AssetRecord> records;
  std::optional<std::uint64_t> through;
};

// What this device's vault holds for the apply: its store, its files and its keys.
struct AssetApplyScope {
  SyncDb& db;
  FileWriteLock& write_lock;
  ExhaustionState& exhaustion;
  std::string vault;                  // the local vault id
  sync_protocol::VaultId sync_id{};   // the vault's sync id, bound into every record's seal
  sync_protocol::KeyView asset_key;   // opens the register entries
  ActorId device_actor = 0;
  std::filesystem::path root;
  const Clock* clock = &system_clock();  // conflict-copy stamps
  TrashFile trash;                       // the desktop trash unless given
};

// The paths the caller records as written by sync.
struct AssetApplyPaths {
  std::vector<std::string> kept_under_tombstone;      // files kept although a tombstone arrived
  std::vector<std::string> revived_over_own_delete;   // live entries that superseded this device's tombstone
};

// The bytes at a path against an arriving live entry.
struct SettleOutcome {
  enum class Kind : std::uint8_t { Empty, Witnessed, Predecessor, Preserved };
  Kind kind = Kind::Empty;
  std::optional<LocalHalf> local;         // Witnessed and Predecessor: the file as read
  std::optional<std::string> preserved;   // Preserved: the conflict-copy path the file went to
  friend bool operator==(const SettleOutcome&, const SettleOutcome&) = default;
};
std::string_view settle_outcome_name(SettleOutcome::Kind kind);

// The row of one asset, or none.
Result<std::optional<AssetRow>> read_sync_asset_row(SyncDb& db, std::string_view vault, const AssetId& asset);

// Holds the file write lock throughout. With a move destination, a Predecessor is moved there.
Result<SettleOutcome> settle_local_asset_bytes(const AssetApplyScope& scope, std::string_view rel_path,
                                               const Hash& entry_hash, const std::optional<Hash>& parent,
                                               const std::optional<Hash>& second_acceptable,
                                               const std::optional<std::string>& move_to,
                                               std::span<const std::string> reserved);

// The caller holds the file write lock. A file already at the destination is first kept as a
// conflict copy; missing folders are made; the rename never replaces a file.
Result<void> move_asset_file(const AssetApplyScope& scope, std::string_view from, std::string_view to,
                             std::span<const std::string> reserved);

// Whether the file at the path hashes to `expected`. Takes the file write lock itself; a failure to
// read is logged and answers false, so the reference is adopted without the witness.
bool witness_asset_reference(std::string_view vault, FileWriteLock& write_lock, const std::filesystem::path& root,
                             std::string_view rel_path, const Hash& expected);

// Records that do not open, do not frame or name a path the plane may not carry are dropped and
// passed by the cursor. The first store, file or I/O error ends the apply; the records applied
// before it stay and the cursor does not move, so the page is served again.
Result<void> apply_asset_registers(const AssetApplyScope& scope, const AssetRegisterPage& page,
                                   AssetApplyPaths& paths, const AssetProgressCallback& progress);

}  // namespace tovel::sync
