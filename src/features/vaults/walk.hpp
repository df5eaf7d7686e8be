#pragma once
// A depth-first walk of a folder that never follows symbolic links, shared by
// the folder operations, the explorer and the storage figures; and the small
// path rules they have in common.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace tovel::vaults {

struct WalkEntry {
  const std::filesystem::path& path;
  std::string_view name;  // the file name's bytes
  int depth = 1;          // 1 for entries directly in the walked folder
  bool stat_ok = false;   // lstat(2) succeeded
  int stat_errno = 0;
  struct stat st {};
  bool is_dir() const { return stat_ok && S_ISDIR(st.st_mode); }
  bool is_regular() const { return stat_ok && S_ISREG(st.st_mode); }
};

enum class WalkStep { Enter, Skip };

// Visits every entry below `top` (not `top` itself). `visit` answers Skip to
// keep the walk out of a folder. A folder that cannot be read is reported to
// `on_error` (with its path and errno): true goes on without it, false ends the
// walk with that Io error. An entry whose lstat fails is visited with stat_ok false.
Result<void> walk_tree(const std::filesystem::path& top, const std::function<WalkStep(const WalkEntry&)>& visit,
                       const std::function<bool(const std::filesystem::path&, int)>& on_error);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// The path's components below the root joined with "/"; none when the path is
// not below the root, is the root, or is not UTF-8.
std::optional<std::string> vault_rel_path_string(const std::filesystem::path& path, const std::filesystem::path& root);

// The extension of a file name: the text after its last "."; none when the
// name has no "." or its only "." is its first byte.
std::optional<std::string_view> name_extension(std::string_view name);

// Write, paste and voice scratch names.
bool is_scratch_file_name(std::string_view name);

// The vault-relative note path of a file, when it is a note (not a scratch
// name, under the root, no component beginning with ".", extension exactly
// "md", valid UTF-8).
std::optional<std::string> note_rel_path_of(const std::filesystem::path& path, const std::filesystem::path& root);

// "YYYY-MM-DD.md" directly in "journal/" with a real calendar date.
bool is_journal_page_path(std::string_view rel_path);

// The note title of a vault-relative path: its last component without ".md".
std::string note_title_of(std::string_view rel_path);

struct NoteItem {
  std::string rel_path;
  std::string name;
  friend bool operator==(const NoteItem&, const NoteItem&) = default;
};
// Every note of the vault, sorted by path in byte order (hidden entries skipped, links not
// followed, an unreadable subfolder skipped with a warning, an unreadable root an Io error).
Result<std::vector<NoteItem>> list_vault_notes(const std::filesystem::path& root);

}  // namespace tovel::vaults
