#pragma once
// Note conflict copies: the page that loses a path keeps its text at a sibling path whose name
// carries its id ("Plan.conflict-3f9a07c21b44.md"), and the walk that finds such a name no other
// page holds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// The candidate copy of `path` for page `page` while page `other` holds it. A name that is already
// the copy for `page` gets `other`'s id added, so a walk through taken names keeps lengthening it.
std::string conflict_copy_name(std::string_view path, const PageId& page, const PageId& other);

// The copied note's path when the last component of `path` is a conflict-copy name, else none.
std::optional<std::string> conflict_copy_source(std::string_view path);

// Whether a live conflict copy of `path` registered in the vault holds exactly `bytes` in its
// file under `vault_folder`. A displaced occupant leaves its text both at the path it lost and in
// its copy; those bytes are then kept already and are no local edit against the path's new page.
Result<bool> conflict_copy_holds(SyncDb& db, std::string_view vault, const std::filesystem::path& vault_folder,
                                 std::string_view path, std::string_view bytes);

// Walks the candidates from conflict_copy_name(path, page, holder) until one has no register or
// is `page`'s own, and answers it with the highest register clock met on the way ((0, 0) for
// none). Fits the store's conflict-copy chooser.
Result<std::pair<std::string, RegisterClock>> choose_conflict_copy_path(SyncDb& db, std::string_view vault,
                                                                        std::string_view path, const PageId& page,
                                                                        const PageId& holder);

}  // namespace tovel::sync
