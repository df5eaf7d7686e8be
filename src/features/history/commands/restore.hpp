#pragma once
// Writing recorded bytes back into the vault: a revision over its note
// (`history_restore`), a deleted note at a chosen path (`history_restore_deleted`,
// `history_restore_all`), and a revision into a new note beside its note
// (`history_copy_to_note`). Every write goes through the files feature's write
// path, so each restore is captured with kind "restore" and its source.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/history/db/decode.hpp"
#include "kernel/command/command.hpp"

namespace tovel::history {

class HistoryDb;

// The newest revision of the page's alias class on any plane; nothing without a store or a revision.
Result<std::optional<HistoryRecord>> latest_page_revision(HistoryDb& db, std::string_view vault_id,
                                                          const HistoryPageId& page);

// The folder prefix (through the last "/") and the stem (less a final lower-case ".md").
std::pair<std::string, std::string> split_copy_base(std::string_view rel_path);

Result<std::string> restore_retired_page(AppHandle& app, std::string_view vault_id, std::string_view page_id,
                                         std::string_view rel_path);

struct RestoreTarget {
  std::string page_id;
  std::string rel_path;
};

Result<Json> history_restore(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app);
Result<Json> history_restore_deleted(std::string vault_id, std::string page_id, std::string rel_path, AppHandle& app);
Result<Json> history_restore_all(std::string vault_id, std::vector<RestoreTarget> pages, AppHandle& app);
Result<Json> history_copy_to_note(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app);

}  // namespace tovel::history

namespace tovel {
template <>
struct ArgTraits<std::vector<history::RestoreTarget>> {
  static constexpr std::string_view type_name = "value";
  static std::expected<std::vector<history::RestoreTarget>, std::string> decode(const Json& v);
};
}  // namespace tovel
