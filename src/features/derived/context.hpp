#pragma once
// The context a block stands in, for lists that gather blocks from many notes:
// the heading it sits under or the list item it is nested in, with the chain
// of outer headings and items above. Computed from the vault's context outline
// (the list items and headings of every note, read from cache.db once per
// call), never from the note files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

struct OutlineEntry {
  std::uint32_t seq = 0;
  std::int64_t depth = 0;
  std::string content;
  std::optional<std::uint8_t> heading_level;
  bool list_item = false;
  bool task = false;
  friend bool operator==(const OutlineEntry&, const OutlineEntry&) = default;
};

// rel_path → the note's outline entries in ascending seq.
using ContextOutline = std::unordered_map<std::string, std::vector<OutlineEntry>>;

struct BlockContext {
  enum class Kind : std::uint8_t { Parent = 0, Heading = 1 };
  Kind kind = Kind::Parent;
  std::string text;
  std::vector<std::string> chain;  // outermost first; the last equals text
  friend bool operator==(const BlockContext&, const BlockContext&) = default;
};

inline std::string_view context_kind_name(BlockContext::Kind kind) {
  return kind == BlockContext::Kind::Heading ? "heading" : "parent";
}

// The outline of every note of the vault; the first error met fails it.
Result<ContextOutline> read_context_outline(sqlite::Connection& conn);
// The same for just the named notes (the answers for them are the same).
Result<ContextOutline> read_context_outline_of(sqlite::Connection& conn, const std::vector<std::string>& rel_paths);
// The outline of every note without the entries' texts: enough to walk the nesting, not to
// tell a context.
Result<ContextOutline> read_outline_shape(sqlite::Connection& conn);
// The same for just the named notes.
Result<ContextOutline> read_outline_shape_of(sqlite::Connection& conn, const std::vector<std::string>& rel_paths);

// What a context walk from a note's rows can reach: entries before the last row's seq, list items
// shallower than the deepest row and headings at most as deep.
struct OutlineBound {
  std::int64_t page_id = 0;
  std::string rel_path;
  std::uint32_t before_seq = 0;  // the largest seq of the note's rows
  std::int64_t max_depth = 0;
};

// The outline of the bounded notes with only the entries a context walk from their rows can
// reach; contexts and enclosing tasks of those rows come out as from the whole outline.
Result<ContextOutline> read_context_outline_within(sqlite::Connection& conn, std::span<const OutlineBound> bounds);

// The outline entry of a block from a row whose columns 1 to 5 are its seq, depth, block type,
// heading level and content.
Result<OutlineEntry> read_outline_entry(const sqlite::Statement& row);
// Whether the entry is one `read_context_outline_within` keeps for the bound.
bool bound_reaches(const OutlineBound& bound, const OutlineEntry& entry);
// The block types of list items, each quoted, for an SQL `IN (…)`.
std::string list_block_types_sql();

struct ContextEntry {
  const OutlineEntry* entry = nullptr;
  BlockContext::Kind kind = BlockContext::Kind::Parent;
};

// The nearest earlier list item of smaller depth, else the nearest earlier
// heading at most as deep (and below `level_bound` when one is given).
std::optional<ContextEntry> find_context_entry(const ContextOutline& outline, std::string_view rel_path,
                                               std::uint32_t seq, std::int64_t depth,
                                               std::optional<std::uint8_t> level_bound);

// The first 160 Unicode characters, and "…" when that dropped anything.
std::string clip_snippet(std::string_view text);

// The entry's text, without the heading marker of a list item, clipped.
std::string context_entry_text(const OutlineEntry& entry);

std::optional<BlockContext> block_context(const ContextOutline& outline, std::string_view rel_path,
                                          std::uint32_t seq, std::int64_t depth);

// Consecutive duplicates dropped, then an outermost text equal to the note's
// title removed (the whole context when it was the only text).
std::optional<BlockContext> dedupe_context_chain(std::optional<BlockContext> context, std::string_view title);

}  // namespace tovel::derived
