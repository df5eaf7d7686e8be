#pragma once
// Renaming, moving and moving back one note inside its vault. Every road ends
// in one relocation: checked, done under the file write lock with a rename
// that never replaces another file, with the note's page history, recovery
// slot and sync bookkeeping following it, and the index updated after the
// lock is released. A freshly created, untouched note can take the title
// heading of its new name on the way.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "kernel/error/error.hpp"

namespace tovel::files {

// The reserved top folders: nothing moves into them.
inline constexpr std::string_view kReservedTopFolders[] = {"journal", "assets", "templates"};

// The reserved folder a vault-relative path starts in, judged by its first
// component: equal to a reserved name it is closed; equal only when ASCII case
// is ignored, it is closed when the reserved folder (spelled as listed) is
// absent from the vault top, or is the same file as the folder the component
// names. Nothing when the path is open to moves.
std::optional<std::string_view> closed_folder_of(const std::filesystem::path& root, std::string_view rel);
inline bool is_closed_to_moves(const std::filesystem::path& root, std::string_view rel) {
  return closed_folder_of(root, rel).has_value();
}

// Whether some "/"-separated component that is not empty starts with ".".
bool has_hidden_component(std::string_view rel);

// The folder and the name joined by "/" after the folder's trailing "/" are
// dropped; the name alone when nothing of the folder is left.
std::string join_parent_and_name(std::string_view parent, std::string_view name);

// Whether two paths name the same filesystem object (stat, links followed);
// the error of a path that cannot be read.
Result<bool> is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether renaming `source` to `target` only changes the spelling of one name
// on a filesystem that ignores case: the same folder, the same object, the
// source's exact name listed in the folder and the target's not.
bool is_case_only_rename(const std::filesystem::path& source, const std::filesystem::path& target);

// is_case_only_rename, or the check a test put in its place: note and folder
// relocations both ask this.
bool case_only_rename(const std::filesystem::path& source, const std::filesystem::path& target);

// Test seam: stands in for is_case_only_rename in note and folder relocations
// (a filesystem that ignores case is not at hand in tests); null restores the
// real check.
void set_case_only_rename_check_for_tests(
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> check);

// A note text after its title heading was written.
struct TitledContent {
  std::string content;
  std::string content_hash;  // 16 lower-case hexadecimal digits
  friend bool operator==(const TitledContent&, const TitledContent&) = default;
};

struct RelocationOutcome {
  NoteEntry entry;                      // the destination
  std::optional<std::string> identity;  // the source's history page id (32 hexadecimal digits)
  std::optional<TitledContent> titled;
};

enum class RelocationMode : std::uint8_t { Plain, Undo };

struct RelocationRequest {
  std::string_view vault_id;
  const std::filesystem::path* root = nullptr;
  std::string_view from;
  std::string_view to;
  RelocationMode mode = RelocationMode::Plain;
  // Undo only: the history page id the note had when it was moved; none checks no identity.
  std::optional<std::string_view> expected_identity;
  // Whether the front end holds no unsaved edit of the note (a title may be written).
  bool quiesced = false;
};

// The source's history page identity, or nothing without a history store.
std::optional<std::string> history_page_identity_of(const FilesContext& ctx, std::string_view vault_id,
                                                    std::string_view rel_path);

// The one relocation behind the three commands.
Result<RelocationOutcome> relocate_note(const FilesContext& ctx, const RelocationRequest& request);

// Bodies of `rename_file`, `move_file` and `undo_move`.
Result<RelocationOutcome> rename_note(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                      std::string_view new_name, bool quiesced);
Result<RelocationOutcome> move_note(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                    std::string_view new_parent);
Result<NoteEntry> undo_note_move(const FilesContext& ctx, std::string_view vault_id, std::string_view from,
                                 std::string_view to, std::optional<std::string_view> identity);

}  // namespace tovel::files
