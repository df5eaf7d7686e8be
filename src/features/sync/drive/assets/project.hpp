#pragma once
// Where the asset lane writes into the vault folder: fetched bytes put at their path (after
// checking them against the register, and under the file write lock that the path still belongs to
// the asset), and tombstones that move a file to the desktop trash only when it holds the bytes
// the delete described.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

enum class TombstoneOutcome : std::uint8_t {
  Done,                // the file went to the trash
  AlreadyGone,         // no file at the path
  DeclinedReused,      // another asset owns the path, or nothing here records the bytes there
  DeclinedEdited,      // the bytes differ from the ones named, or were never hashed here
  DeclinedReferenced,  // a note still references the file (the lane's verdict, never made here)
};
std::string_view tombstone_outcome_name(TombstoneOutcome outcome);

struct AssetProjectOutcome {
  enum class Kind : std::uint8_t { Written, AlreadyCurrent, Replaced, IdentityMoved, DeleteRecorded };
  Kind kind = Kind::Written;
  // Written only: where the previous occupant of the path was kept.
  std::optional<std::string> preserved;
  friend bool operator==(const AssetProjectOutcome&, const AssetProjectOutcome&) = default;
};

struct AssetProjection {
  std::filesystem::path root;
  AssetId asset{};
  std::string path;  // vault-relative
  std::string_view plaintext;
  Hash expected_hash{};         // the register's content hash
  std::optional<Hash> witness;  // the predecessor this device holds at the path, when fetching it over
};

// Moves one file to the desktop trash; a failure leaves it in place.
using TrashFile = std::function<Result<void>(const std::filesystem::path&)>;

// Takes the file write lock itself. Bytes that do not hash to the expected hash are refused before
// anything is touched.
Result<AssetProjectOutcome> project_fetched_asset(FileWriteLock& write_lock, ExhaustionState& exhaustion, SyncDb& db,
                                                  std::string_view vault, const AssetProjection& request,
                                                  const Clock& clock = system_clock());

// Fetched bytes written under a temporary name of `batch`, checked against the expected hash first
// and not yet synced or placed: the first half of a projection that several fetches make durable
// together.
struct StagedAsset {
  std::filesystem::path target;
  std::size_t entry = 0;
};
Result<StagedAsset> stage_fetched_asset(AtomicWriteBatch& batch, ExhaustionState& exhaustion, std::string_view vault,
                                        const AssetProjection& request);
// The second half, once the batch is synced: the checks of `project_fetched_asset` under the write
// lock, then the staged file placed at the path, or dropped when nothing is to be written there.
// The request's plaintext is not read again.
Result<AssetProjectOutcome> place_staged_asset(FileWriteLock& write_lock, ExhaustionState& exhaustion, SyncDb& db,
                                               std::string_view vault, const AssetProjection& request,
                                               AtomicWriteBatch& batch, const StagedAsset& staged,
                                               const Clock& clock = system_clock());

// The caller holds the file write lock. `trash` is the desktop trash unless given.
Result<TombstoneOutcome> project_asset_tombstone(ExhaustionState& exhaustion, SyncDb& db, std::string_view vault,
                                                 const std::filesystem::path& root, const AssetId& asset,
                                                 std::string_view rel_path, const std::optional<Hash>& witness,
                                                 const TrashFile& trash = {});

}  // namespace tovel::sync
