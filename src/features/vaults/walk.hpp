#pragma once
// A depth-first walk of a folder that never follows symbolic links, shared by
// the folder operations, the explorer and the storage figures, which see every
// entry (the note listing of the file feature sees notes only).

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/fs/vault_entry.hpp"  // vault_rel_path_string: the one naming of entries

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

}  // namespace tovel::vaults
