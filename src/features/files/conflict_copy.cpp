/*
 * Turns the editor's text into a new note whose name carries a date and minute. save_conflict_copy
 * builds one base name through conflict_copy_base and local_minute_of, then offers numbered
 * variants of it to create_note_file until one is created or an attempt fails for a reason other
 * than a taken name. Nothing is kept between calls.
 */
#include "features/files/conflict_copy.hpp"

#include <fmt/format.h>

#include <limits>

#include "kernel/fs/note_paths.hpp"
#include "features/files/notes.hpp"
#include "features/files/save.hpp"

namespace tovel::files {

namespace {

struct LocalMinute {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0;
};

// Days since 1970-01-01 to the civil date (the era-based conversion, exact for any int64 day count in range).
LocalMinute local_minute_of(std::int64_t secs) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = secs / kDay;
  std::int64_t rem = secs % kDay;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder and has
  // to borrow a day: unix_secs 0 with offset -60 gives secs -3600, which becomes day -1 plus 82800
  // seconds, 1969-12-31 23:00.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // Years start on 1 March from here on, which puts the leap day last. Day 0 gives z 719468, era
  // 4, day 135080 of that era, yoe 369 and doy 306, and comes out as 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  LocalMinute out;
  out.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February still belong to the March-based year before, hence the added 1.
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>(rem % 3600 / 60);
  return out;
}

bool is_already_exists(const AppError& error) {
  const IoError* io = error.find_io_error();
  return io != nullptr && io->kind == IoErrorKind::AlreadyExists;
}

}  // namespace

std::string conflict_copy_base(std::string_view title, std::uint64_t unix_secs,
                               std::optional<std::int32_t> offset_minutes) {
  // Clamped so that the shift below cannot overflow; such instants are far beyond any calendar in use.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 2;
  const std::int64_t secs = static_cast<std::int64_t>(std::min(unix_secs, kMaxSecs)) +
                            static_cast<std::int64_t>(offset_minutes.value_or(0)) * 60;
  const LocalMinute t = local_minute_of(secs);
  return fmt::format("{} (conflict {:04}-{:02}-{:02} {:02}{:02})", title, t.year, t.month, t.day, t.hour, t.minute);
}

Result<NoteEntry> save_conflict_copy(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                     std::string_view contents, std::uint64_t unix_secs,
                                     std::optional<std::int32_t> offset_minutes) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto slash = rel_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  const std::string base = conflict_copy_base(note_title_of(rel_path), unix_secs, offset_minutes);
  // The creation itself finds out whether a name is free, so a file that appears between two
  // attempts costs one number and is not overwritten.
  for (std::uint32_t n = 0; n < kConflictCopyAttempts; ++n) {
    std::string candidate = format_numbered_name(base, n, "md");
    // A note at the vault root has an empty folder, and its candidate must not start with a slash.
    if (!folder.empty()) candidate = std::string(folder) + "/" + candidate;
    auto created = create_note_file(ctx, vault_id, *root, candidate, contents);
    if (created) return NoteEntry{std::move(created->rel_path), std::move(created->title)};
    if (!is_already_exists(created.error())) return std::unexpected(std::move(created.error()));
  }
  return std::unexpected(AppError::invalid_path("no free name for a conflict copy of " + std::string(rel_path)));
}

}  // namespace tovel::files
