#pragma once
// Folders of a vault: the fixed folders ("journal", "assets", "templates"),
// the name and target checks, moving and renaming a folder in one no-replace
// rename with every per-note record carried along, deleting a folder to the
// trash, and what a folder holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/vaults/services.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class AppState;
class CacheDb;
class ExhaustionState;
class FileWriteLock;
}  // namespace tovel

namespace tovel::vaults {

inline constexpr std::string_view kFixedFolders[] = {"journal", "assets", "templates"};

// What the folder operations work against. `state`, `write_lock` and `services` are required.
struct FolderContext {
  AppState* state = nullptr;
  FileWriteLock* write_lock = nullptr;
  CacheDb* cache = nullptr;               // without it no index or view state is updated
  ExhaustionState* exhaustion = nullptr;  // without it no disk-full report is made
  std::filesystem::path data_root;        // where the presence witnesses live
  const VaultServices* services = nullptr;
};

// The context of a running application (its managed state).
FolderContext folder_context(AppHandle& app);

// The registry root, refused when the presence witness says it is not the vault's folder
// (the note-file check, reached from the folder context).
Result<std::filesystem::path> resolve_writable_vault_root(const FolderContext& ctx, std::string_view vault_id);

struct ExistingFolder {
  std::filesystem::path abs;
  std::string rel;
};
Result<ExistingFolder> resolve_existing_folder(const std::filesystem::path& root, std::string_view rel);
std::optional<std::string_view> fixed_folder_of(const std::filesystem::path& root, std::string_view rel);
Result<void> check_reserved_folder_name(AppState& state, const std::filesystem::path& root, std::string_view target);
bool is_hidden_rel_path(std::string_view rel);

struct FolderListing {
  std::vector<std::string> notes;
  std::uint64_t other_files = 0;
};
Result<FolderListing> list_notes_under_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

std::string join_rel_path(std::string_view parent, std::string_view name);
std::string_view last_path_segment(std::string_view rel);
// Empty passes; "/", "\" or a line break is NameInvalidCharacter; a leading "." FolderNameLeadingDot.
Result<std::string> validate_folder_name(std::string_view trimmed);
// A name as typed: a line feed or carriage return anywhere is NameInvalidCharacter, then the name
// is trimmed of White_Space and checked by validate_folder_name; answers the trimmed name.
Result<std::string> check_typed_folder_name(std::string_view typed);
AppError folder_name_taken(std::string_view rel);
bool nothing_was_moved(const std::filesystem::path& source, const std::filesystem::path& target, const AppError& failure);
AppError parent_gone_or_error(std::string_view rel, AppError error);

// Renames a folder without ever replacing an existing target; a filesystem
// without the no-replace rename fails (nothing moved) rather than risk it.
Result<void> move_folder_or_copy(const std::filesystem::path& source, const std::filesystem::path& target);

struct FolderMoveResult {
  std::string rel_path;
  std::vector<NotePair> notes;
  friend bool operator==(const FolderMoveResult&, const FolderMoveResult&) = default;
};

struct FolderContents {
  std::vector<std::string> notes;
  std::uint32_t other_files = 0;
};

Result<FolderMoveResult> move_folder_to(const FolderContext& ctx, std::string_view vault_id, std::string_view source,
                                        std::string_view target);
// Command bodies.
// `create_folder`: the checked name (or the first free "New folder") created in `parent`, one
// level only; answers the new folder's vault-relative path.
Result<std::string> create_vault_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view parent,
                                        std::string_view name);
Result<FolderMoveResult> move_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                     std::string_view new_parent);
Result<FolderMoveResult> rename_folder(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                       std::string_view new_name);
Result<std::vector<std::string>> delete_folder(const FolderContext& ctx, std::string_view vault_id,
                                               std::string_view rel_path);
Result<FolderContents> folder_contents(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path);

}  // namespace tovel::vaults
