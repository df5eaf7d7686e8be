#pragma once
// The asset scan: the attachment files of one vault (pictures, recordings, transcripts) compared
// with the vault's asset table, which it brings up to date. New files get a fresh random identity,
// edits update the local half, a file that moved keeps its identity when exactly one vanished row
// holds its bytes, a path two identities claim keeps only bytes one of them recorded, and files
// that may not travel stay local-only. Only the conflict-copy renames touch the vault folder.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// The largest asset that syncs (a file of exactly this size still does).
inline constexpr std::uint64_t kAssetByteCap = 26'214'400;
// Files are hashed in pieces of this size.
inline constexpr std::size_t kAssetHashPiece = 65'536;

enum class AssetPathVerdict : std::uint8_t { Asset, NotAssetExtension, HiddenSegment, ScratchName, NotVaultRelative };

// Whether a vault-relative, "/"-separated path names a file that may travel as an asset.
AssetPathVerdict classify_asset_path(std::string_view rel_path);

// A file's modification time in unix milliseconds; 0 before the epoch.
std::uint64_t mtime_ms_of(const struct stat& st);

// One candidate file found by the walk.
struct WalkedAsset {
  std::string path;  // vault-relative, "/"-separated
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 before the epoch
  friend bool operator==(const WalkedAsset&, const WalkedAsset&) = default;
};

struct LocalOnly {
  AssetCause cause = AssetCause::TooLarge;
};
struct Hashed {
  Hash hash{};
};
struct Vanished {};
using EligibilityOutcome = std::variant<LocalOnly, Hashed, Vanished>;

// Seams of the scan: its clock (conflict-copy stamps), its random source (new identities), and an
// observer told of every file opened to be hashed.
struct ScanContext {
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
  std::function<void(std::string_view rel_path)> on_hash_open;
};

// Too large or with too long an entry: LocalOnly without reading a byte. Otherwise the SHA-256 of
// the bytes, read in pieces; a file that grows past the cap meanwhile stays local-only.
Result<EligibilityOutcome> check_asset_eligibility(const WalkedAsset& walked, const std::filesystem::path& root,
                                                   const ScanContext& context = {});

// Every row of the vault's asset table after the scan, in asset id byte order. Changed rows are
// written in one transaction at the end; a failure before that leaves them as stored (orphan
// rows already deleted stay deleted, conflict copies already made stay on disk).
Result<std::vector<AssetRow>> scan_vault_assets(SyncDb& db, FileWriteLock& write_lock, std::string_view vault,
                                                const std::filesystem::path& root, const ScanContext& context = {});

}  // namespace tovel::sync
