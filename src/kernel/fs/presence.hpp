#pragma once
// Whether a file is still there, answered in the safe direction: when the
// disk cannot tell, the file counts as present, so nothing is removed, renamed
// or offered for recovery on doubtful evidence. The watcher and the orphaned
// drafts list share these.

#include <filesystem>
#include <string_view>

namespace tovel {

// Whether the parent folder lists exactly this file name, byte for byte. A
// path without a parent or a name counts as present; a parent that does not
// exist answers false; a parent (or an entry) that cannot be read answers true.
bool exact_name_present(const std::filesystem::path& path);

// Whether the vault-relative path exists under the root. False only when the
// path resolves (kernel path guard) and is known not to exist; a path that
// does not resolve, or whose existence cannot be checked, counts as present.
bool vault_path_is_present(const std::filesystem::path& root, std::string_view rel_path);

}  // namespace tovel
