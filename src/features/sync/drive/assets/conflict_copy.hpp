#pragma once
// Moving an asset file aside to a fresh conflict-copy name beside it, so that bytes nobody
// recorded are never overwritten: "<stem>.conflict-YYYYMMDD-HHMMSS[-n].<ext>" in the same folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Names tried per call (counters 0 … 999).
inline constexpr std::uint32_t kConflictCopyTries = 1000;

// "YYYYMMDD-HHMMSS" of the UTC time, whole seconds.
std::string conflict_copy_stamp(std::chrono::system_clock::time_point when);

// The vault-relative candidate for try `n` (0 has no counter) of the file at `rel_path`.
std::string asset_conflict_copy_name(std::string_view rel_path, std::string_view stamp, std::uint32_t n);

// Renames the file to the first candidate that is neither reserved, nor claimed by a live asset row,
// nor present on disk (the rename never replaces a file), and answers its vault-relative path. The
// stamp is taken once from `clock`. The caller holds the file write lock. When every name is taken
// the file stays where it was and the answer is InvalidPath
// "too many conflict-copy name collisions for <path>".
Result<std::string> preserve_asset_conflict_copy(SyncDb& db, std::string_view vault,
                                                 const std::filesystem::path& root, std::string_view rel_path,
                                                 std::span<const std::string> reserved, const Clock& clock);

}  // namespace tovel::sync
