/*
 * Builds conflict-copy names from a path, a time stamp and a try number, then renames the file to
 * the first name that is free. A name has to pass three tests in turn: the caller's reserved list,
 * the live asset rows, and the rename itself, which refuses an existing target. A taken name moves
 * on to the next number, while any other error ends the call with the file still at its old path.
 */
#include "features/sync/drive/assets/conflict_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "features/sync/db/asset_queries.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/store/quarantine.hpp"

namespace tovel::sync {

std::string conflict_copy_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Floor rounds towards the past even before the epoch, so the time left after taking off the day
  // is never negative.
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss clock_time{secs - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count(), clock_time.seconds().count());
}

std::string asset_conflict_copy_name(std::string_view rel_path, std::string_view stamp, std::uint32_t n) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // A leading "." names a hidden file, not an extension.
  const std::size_t dot = name.rfind('.');
  // The dot is searched in the name alone, so a dot in a folder never counts. With stamp S and try
  // 2, "img/a.tar.gz" becomes "img/a.tar.conflict-S-2.gz", and ".env" at try 0 becomes
  // ".env.conflict-S".
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string suffix = n == 0 ? std::string() : fmt::format("-{}", n);
  std::string out;
  if (slash != std::string_view::npos) out = fmt::format("{}/", folder);
  if (has_ext) {
    out += fmt::format("{}.conflict-{}{}.{}", stem, stamp, suffix, name.substr(dot + 1));
  } else {
    out += fmt::format("{}.conflict-{}{}", stem, stamp, suffix);
  }
  return out;
}

Result<std::string> preserve_asset_conflict_copy(SyncDb& db, std::string_view vault,
                                                 const std::filesystem::path& root, std::string_view rel_path,
                                                 std::span<const std::string> reserved, const Clock& clock) {
  auto from = resolve_vault_path(root, rel_path);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string stamp = conflict_copy_stamp(clock.now());
  for (std::uint32_t n = 0; n < kConflictCopyTries; ++n) {
    std::string candidate = asset_conflict_copy_name(rel_path, stamp, n);
    if (std::find(reserved.begin(), reserved.end(), candidate) != reserved.end()) continue;
    auto claimed = live_asset_at_path(db, vault, candidate);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // A live row claims its path even when no file is there, so the disk alone cannot tell that a
    // name is free.
    if (*claimed) continue;
    auto to = resolve_vault_path(root, candidate);
    if (!to) return std::unexpected(std::move(to.error()));
    if (rename_no_replace(from->c_str(), to->c_str()) == 0) {
      fsync_dir_after_rename(to->parent_path());
      return candidate;
    }
    // Only an existing target is worth another number; other failures, such as a missing source,
    // would repeat for every candidate.
    if (errno == EEXIST) continue;
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), *from)));
  }
  return std::unexpected(
      AppError::invalid_path(fmt::format("too many conflict-copy name collisions for {}", rel_path)));
}

}  // namespace tovel::sync
