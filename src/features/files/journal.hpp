#pragma once
// The journal: one day page per calendar day, "journal/YYYY-MM-DD.md",
// created on first use from the vault's journal template or, without one,
// from the configured new-file mode. A day the user deleted is not recreated
// by opening it; a capture or a voice note does recreate it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// The front matter of a note that opens as an outliner (23 bytes).
inline constexpr std::string_view kOutlinerFrontMatter = "---\nmode: outliner\n---\n";

// The outliner front matter when the configured new-file mode is outliner,
// empty for the document mode, or the error of an unreadable configuration.
Result<std::string> outliner_front_matter(const FilesContext& ctx);

// Whether page history lists a deleted note whose last path is `day_path`
// (no history store, or a failed query: no).
bool is_deleted_journal_day(const FilesContext& ctx, std::string_view vault_id, std::string_view day_path);

// Makes sure the day page exists and answers its path. With
// `respect_deletions`, a day the user deleted answers its path and stays
// absent. `caller_holds_lock` says that the caller already holds the file
// write lock (it is then neither taken nor released here). An existing page is
// never overwritten.
Result<std::string> ensure_journal_day(const FilesContext& ctx, std::string_view vault_id, std::string_view day,
                                       bool respect_deletions, bool caller_holds_lock = false);

struct DeletedJournalDay {
  std::string date;
  std::string page_id;  // 32 lower-case hexadecimal digits
  std::uint64_t revisions = 0;
  friend bool operator==(const DeletedJournalDay&, const DeletedJournalDay&) = default;
};

struct JournalDays {
  std::vector<std::string> days;           // newest first
  std::vector<DeletedJournalDay> deleted;  // newest first, one per day, only days without a page
};

// Body of `list_journal_days`. Of several deleted pages of one day, the one deleted last is listed.
Result<JournalDays> list_journal_days(const FilesContext& ctx, std::string_view vault_id);

// Body of `create_journal_template`: creates "templates/journal.md" holding the
// outliner front matter, with its folder, its "created" revision and its index
// row; an existing template is kept exactly as it is and answered the same way.
Result<NoteEntry> ensure_journal_template(const FilesContext& ctx, std::string_view vault_id);

}  // namespace tovel::files
