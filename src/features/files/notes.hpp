#pragma once
// Creating a new note with given contents and deleting notes to the desktop
// trash. Both end in the bookkeeping of a save: disk-full state, page history,
// sync lifecycle and the cache database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/context.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

class ExhaustionState;

namespace files {

struct CreatedNote {
  std::string rel_path;
  std::string title;
  friend bool operator==(const CreatedNote&, const CreatedNote&) = default;
};

struct DeleteFailure {
  std::string rel_path;
  AppError reason;
};

// Creates the note exclusively (never replacing an existing name), synced with
// its folder. A folder that is gone answers ParentFolderGone; an existing name
// answers the Io error of the exclusive create.
Result<CreatedNote> create_note_file(const FilesContext& ctx, std::string_view vault_id,
                                     const std::filesystem::path& vault_root, std::string_view rel_path,
                                     std::string_view contents);

// Moves one note to the desktop trash. Only a regular file whose path is a
// note (".md" in any case) is deleted: the vault folder itself, "assets" or any
// other folder is refused before anything changes. `lifecycle` is the vault's
// sync lifecycle, or null.
Result<void> delete_note_file(const FilesContext& ctx, std::string_view vault_id,
                              const std::filesystem::path& vault_root, std::string_view rel_path,
                              InAppLifecycle* lifecycle);

// Body of `delete_files`: every path in order, one failure entry per path that
// failed; only an unusable vault or a refused sync lifecycle fails the call.
Result<std::vector<DeleteFailure>> delete_files(const FilesContext& ctx, std::string_view vault_id,
                                                const std::vector<std::string>& rel_paths);

// Body of `delete_file`: the same steps for one path, its failure answered directly.
Result<void> delete_file(const FilesContext& ctx, std::string_view vault_id, std::string_view rel_path);

}  // namespace files
}  // namespace tovel
