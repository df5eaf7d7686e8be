#pragma once
// New untitled notes in a chosen folder, and the free numbered names that new
// folders and notes take ("Untitled.md", "Untitled 2.md", … up to 200).

#include <filesystem>
#include <string>
#include <string_view>

#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// The highest number a free name may take.
inline constexpr unsigned kMaxFreeNameNumber = 200;

// The first of "<stem><ext>", "<stem> 2<ext>", … "<stem> 200<ext>" that nothing
// in the parent folder answers to (links followed; a status that cannot be read
// counts as free). Refusals of the vault path guard are answered; past the last
// number InvalidPath "no free name for <stem> in this folder". The name is
// chosen without the file write lock: the creation itself refuses a name taken since.
Result<std::string> find_free_child_name(const std::filesystem::path& root, std::string_view parent,
                                         std::string_view stem, std::string_view extension);

// Body of `create_note_in_folder`: a free "Untitled" note in `parent`, empty or
// holding the outliner front matter when new notes open as outlines, created
// exclusively with its "created" revision and index row.
Result<NoteEntry> create_untitled_note(const FilesContext& ctx, std::string_view vault_id, std::string_view parent);

}  // namespace tovel::files
