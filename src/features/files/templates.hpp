#pragma once
// The journal's day names and day page paths, and the journal template
// "templates/journal.md": reading it and turning it into a new day's body.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::files {

inline constexpr std::string_view kJournalFolder = "journal";
inline constexpr std::string_view kJournalTemplatePath = "templates/journal.md";

// "YYYY-MM-DD" by form only: ten bytes, dashes at 4 and 7, digits elsewhere,
// month 01-12, day 01-31 (whether the day exists is the caller's check).
bool is_journal_day_name(std::string_view text);

// "journal/<day name>.md" directly in the journal folder.
bool is_journal_page_path(std::string_view rel_path);

// The template's text; nothing when it is missing, unreadable or not UTF-8
// (the last two logged at warn).
std::optional<std::string> read_journal_template(const std::filesystem::path& vault_root);

// The body of a new day: the template's blocks, those ending in a block anchor
// (outside code blocks and tables) written without it, so that a new day never
// carries the template's block ids.
std::string render_journal_template(std::string_view template_text);

}  // namespace tovel::files
