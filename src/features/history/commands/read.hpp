#pragma once
// Reading one recorded revision of a note: finding it by its id under the
// page now at the path, loading its bytes, and the two commands of the panel
// that show them: `history_content` (the text) and `history_diff` (what it
// changed, against its predecessor or the note on disk).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/history/commands/list.hpp"
#include "features/history/db/decode.hpp"
#include "features/history/diff.hpp"
#include "kernel/command/command.hpp"

namespace tovel::history {

class HistoryDb;

enum class DiffVersus : std::uint8_t { Predecessor, Current };

}  // namespace tovel::history

namespace tovel {
template <>
struct ArgTraits<history::DiffVersus> {
  static constexpr std::string_view type_name = "value";
  static std::expected<history::DiffVersus, std::string> decode(const Json& v);
};
}  // namespace tovel

namespace tovel::history {

AppError revision_io_error(std::string message);
AppError not_belonging(std::string_view id_text, std::string_view rel_path);

// The record of a coordinate in the alias class of `page`, nothing when there is none
// or it does not decode.
Result<std::optional<HistoryRecord>> query_revision_row(sqlite::Connection& conn, const HistoryPageId& page,
                                                        std::uint64_t actor, std::uint64_t seq);

struct NoPageAtPath {};
struct NotInClass {};
struct NoSuchRecord {};
using LocatedRevision = std::variant<HistoryRecord, NoPageAtPath, NotInClass, NoSuchRecord>;
Result<LocatedRevision> locate_revision(HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
                                        const RevisionId& id);

Result<std::string> load_revision_content(HistoryDb& db, std::string_view vault_id, const ContentHash& hash,
                                          std::string_view id_text);
// The record and the bytes a revision id names under the note at `rel_path`, or the refusal.
Result<std::pair<HistoryRecord, std::string>> read_revision(HistoryDb& db, std::string_view vault_id,
                                                            std::string_view rel_path, std::string_view id_text);
Result<std::string> read_revision_bytes(HistoryDb& db, std::string_view vault_id, std::string_view rel_path,
                                        std::string_view id_text);
// RevisionNotText for bytes that are not UTF-8 (never repaired).
Result<std::string> revision_bytes_to_text(std::string bytes);

// The newest revision of the class strictly before `key` that is no echo.
Result<std::optional<HistoryRecord>> query_latest_revision_matching(sqlite::Connection& conn, const HistoryPageId& page,
                                                                    const TimelinePosition& key,
                                                                    const std::vector<std::uint64_t>& machine_actors);
// A present record's bytes; nothing for every other state or a content row that is gone.
Result<std::optional<std::string>> read_row_content(sqlite::Connection& conn, const HistoryRecord& record);

Json diff_hunks_json(const std::vector<DiffHunk>& hunks);

Result<Json> history_content(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app);
Result<Json> history_diff(std::string vault_id, std::string rel_path, std::string revision_id, std::string anchor_id,
                          std::optional<DiffVersus> versus, AppHandle& app);

}  // namespace tovel::history
