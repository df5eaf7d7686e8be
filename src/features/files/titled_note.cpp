/*
 * Turns a typed name into a file name and creates the note under it. The whole text is built in
 * memory first, and each failing step returns at once, so create_note_file is reached only with a
 * finished text. The title is taken from the cleaned file name and not from the typed text, which
 * keeps heading and file name in step.
 */
#include "features/files/titled_note.hpp"

#include <fmt/format.h>

#include "components/editor/task.hpp"
#include "components/unicode/unicode.hpp"
#include "features/files/journal.hpp"
#include "kernel/fs/note_paths.hpp"
#include "features/files/notes.hpp"
#include "features/files/save.hpp"

namespace tovel::files {

Result<std::string> note_file_name(std::string_view typed) {
  if (typed.find_first_of("\n\r") != std::string_view::npos) return std::unexpected(AppError::name_invalid_character());
  const std::string_view trimmed = unicode::trim_white_space(typed);
  if (trimmed.empty()) return std::unexpected(AppError::name_empty());
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(AppError::name_invalid_character());
  }
  std::string name(trimmed);
  // The comparison is case-sensitive: "Plan" becomes "Plan.md", and "Plan.MD" becomes
  // "Plan.MD.md".
  if (!name.ends_with(".md")) name += ".md";
  return name;
}

Result<NoteEntry> create_titled_note(const FilesContext& ctx, std::string_view vault_id, std::string_view typed_name) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file_name = note_file_name(typed_name);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  auto base = outliner_front_matter(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string title = note_title_of(*file_name);
  auto text = editor::set_title_heading(*base, title);
  if (!text) {
    return std::unexpected(AppError::editor(
        fmt::format("edit index {} out of bounds (document has {} blocks)", text.error().index, text.error().count)));
  }
  auto created = create_note_file(ctx, vault_id, *root, *file_name, *text);
  if (!created) {
    // A name clash is learned from the failed creation itself. Only that I/O kind becomes the name
    // error; other failures are passed on unchanged.
    const IoError* io = created.error().find_io_error();
    if (io != nullptr && io->kind == IoErrorKind::AlreadyExists) {
      return std::unexpected(AppError::note_name_taken({.name = title}));
    }
    return std::unexpected(std::move(created.error()));
  }
  return NoteEntry{std::move(created->rel_path), std::move(created->title)};
}

}  // namespace tovel::files
