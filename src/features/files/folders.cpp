/*
 * Picks an unused numbered name in a folder and creates a note under it. create_untitled_note
 * resolves the vault, takes a name from find_free_child_name, reads the starting text and hands
 * both to create_note_file.
 */
#include "features/files/folders.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "features/files/journal.hpp"
#include "features/files/notes.hpp"
#include "features/files/relocation.hpp"
#include "features/files/save.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel::files {

Result<std::string> find_free_child_name(const std::filesystem::path& root, std::string_view parent,
                                         std::string_view stem, std::string_view extension) {
  // Number 1 is the bare stem, and gaps are filled: with "Untitled.md" and "Untitled 3.md" present
  // the answer is "Untitled 2.md".
  for (unsigned n = 1; n <= kMaxFreeNameNumber; ++n) {
    std::string candidate = n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{} {}{}", stem, n, extension);
    auto abs = resolve_vault_path(root, join_parent_and_name(parent, candidate));
    if (!abs) return std::unexpected(std::move(abs.error()));
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) return candidate;
  }
  return std::unexpected(AppError::invalid_path(fmt::format("no free name for {} in this folder", stem)));
}

Result<NoteEntry> create_untitled_note(const FilesContext& ctx, std::string_view vault_id, std::string_view parent) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto name = find_free_child_name(*root, parent, "Untitled", ".md");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string rel_path = join_parent_and_name(parent, *name);
  // Read before the creation, so that a settings failure leaves no file behind.
  auto text = outliner_front_matter(ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  // A name taken since the search comes back as an error; unlike the conflict copy, this does not
  // try the next number.
  auto created = create_note_file(ctx, vault_id, *root, rel_path, *text);
  if (!created) return std::unexpected(std::move(created.error()));
  return NoteEntry{std::move(created->rel_path), std::move(created->title)};
}

}  // namespace tovel::files
