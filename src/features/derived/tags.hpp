#pragma once
// Tags as the index stores them (link rows of kind 'tag' keyed by the trimmed,
// lower-cased name): every tag with its number of uses, the tags matching what
// the user types, and the blocks carrying one tag, each dated by the last
// change of its note. Notes under "templates/" never count.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/derived/search.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {
class AppHandle;
namespace history {
class HistoryDb;
}
}  // namespace tovel

namespace tovel::derived {

struct TagCount {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

struct TagSuggestions {
  std::vector<TagCount> hits;
  bool truncated = false;
  friend bool operator==(const TagSuggestions&, const TagSuggestions&) = default;
};

inline constexpr std::size_t kTagSuggestionLimit = 20;

struct TagNote {
  BlockHit hit;
  std::optional<std::int64_t> changed_at_ms;
  friend bool operator==(const TagNote&, const TagNote&) = default;
};

// Every tag outside "templates/" with its uses, in byte order of the name.
Result<std::vector<TagCount>> count_tag_links(sqlite::Connection& conn);
// Prefix matches before inner matches, then most used, then by name; at most 20.
Result<TagSuggestions> rank_tag_suggestions(sqlite::Connection& conn, std::string_view query);
// The blocks tagged with the lower-cased `tag` (not trimmed), by path then block.
Result<std::vector<BlockHit>> read_tag_rows(sqlite::Connection& conn, std::string_view tag);

// What page history says about when a note last changed.
struct HistoryVerdict {
  std::int64_t at_ms = 0;
  bool outside_change = false;  // the dating revision recorded an edit made outside the program
  friend bool operator==(const HistoryVerdict&, const HistoryVerdict&) = default;
};
using HistoryVerdicts = std::map<std::string, HistoryVerdict, std::less<>>;

// One read-only pass over the vault's history store for the given notes; a
// note history cannot date is absent. Never fails: trouble is logged and the
// notes concerned are left to their files. A null `db` dates nothing.
HistoryVerdicts date_notes_by_history(history::HistoryDb* db, std::string_view vault_id,
                                      const std::vector<std::string>& rel_paths);

// Files larger than this are dated by their file whatever history says.
inline constexpr std::uint64_t kHistoryDatedFileLimit = 4'194'304;

// The note's date from its file and its history verdict; nothing when neither gives one.
std::optional<std::int64_t> note_changed_at(const std::filesystem::path& root, std::string_view rel_path,
                                            const std::optional<HistoryVerdict>& verdict);

// The hits dated (each note once) and ordered: dated first, newest first, then
// by path and block.
std::vector<TagNote> date_tag_hits(history::HistoryDb* db, std::string_view vault_id,
                                   const std::filesystem::path& root, std::vector<BlockHit> hits);

// The commands' bodies on a running application (index query frame included).
Result<std::vector<TagCount>> list_tags_query(AppHandle& app, std::string_view vault_id);
Result<TagSuggestions> suggest_tags_query(AppHandle& app, std::string_view vault_id, std::string_view query);
Result<std::vector<TagNote>> tag_notes_blocking(AppHandle& app, std::string_view vault_id, std::string_view tag);

}  // namespace tovel::derived
