#pragma once
// New notes named by the user: the rule that turns a typed name into a note
// file name, and the creation of a note at the top of a vault that starts with
// its title as a heading.

#include <string>
#include <string_view>

#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// The file name for a typed note name: a line break anywhere is refused
// (before trimming, so a trailing line feed counts), then White_Space is
// trimmed from both ends; an empty result is NameEmpty, one holding "/" or "\"
// NameInvalidCharacter. A name already ending in ".md" is kept, any other gets
// ".md" appended.
Result<std::string> note_file_name(std::string_view typed);

// Creates "<file name>" at the top of the vault, holding the title heading
// (after the outliner front matter when new notes open as outlines), records a
// "created" revision and indexes the page. An existing name is NoteNameTaken
// for the title and leaves that note alone; nothing is written when any check
// before the creation fails.
Result<NoteEntry> create_titled_note(const FilesContext& ctx, std::string_view vault_id, std::string_view typed_name);

}  // namespace tovel::files
