#pragma once
// Keeping the editor's text as a new note when its save was refused because
// the note changed on disk: "<title> (conflict YYYY-MM-DD HHMM).md" beside the
// note, numbered "-1", "-2", … when the name is taken. The note itself is
// neither read nor changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// How many numbered names a copy may try (n = 0 … 9999).
inline constexpr std::uint32_t kConflictCopyAttempts = 10000;

// "<title> (conflict YYYY-MM-DD HHMM)" for the instant `unix_secs` shifted by
// `offset_minutes` (none: UTC), seconds dropped, proleptic Gregorian calendar.
std::string conflict_copy_base(std::string_view title, std::uint64_t unix_secs,
                               std::optional<std::int32_t> offset_minutes);

// Creates the copy holding exactly `contents` in the folder of `rel_path`,
// through the create-only-if-absent write path (a "created" revision, the page
// indexed at once). A taken name moves on to the next number; any other
// failure is answered at once; all names taken is InvalidPath
// "no free name for a conflict copy of <rel_path>".
Result<NoteEntry> save_conflict_copy(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                     std::string_view contents, std::uint64_t unix_secs,
                                     std::optional<std::int32_t> offset_minutes);

}  // namespace tovel::files
