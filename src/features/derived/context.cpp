/*
 * Works out where a block sits in its note: the list item or heading above it, and the chain of
 * those above that one. The readers fill an outline from the cache index, which maps each note's
 * path to its list items and headings, for the whole vault, for named notes or up to given bounds.
 * The context functions then work on that outline alone, without the database. They search each
 * note's entries from the back, so every reader has to deliver them in seq order.
 */
#include "features/derived/context.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "components/markdown/lines.hpp"
#include "components/markdown/model.hpp"

namespace tovel::derived {

namespace {

// Both the SQL filters and `is_list_type` draw on this list, so the rows fetched and the flag set
// on them agree.
constexpr std::array<markdown::BlockKind, 3> kListKinds{markdown::BlockKind::Bullet, markdown::BlockKind::Ordered,
                                                        markdown::BlockKind::Task};
// Counted in characters, not bytes.
constexpr std::size_t kClipChars = 160;
// The chain length from which the middle is replaced by an ellipsis.
constexpr std::size_t kLongChain = 5;

// The whole vault's outline, or with `pages` the outline of the pages named by ?1 … ?pages; without
// `with_content` every entry's content is left empty (an empty text is read in its place).
std::string outline_sql(std::size_t pages = 0, bool with_content = true) {
  const bool one_page = pages > 0;
  std::string sql = "SELECT p.rel_path, b.seq, b.depth, b.block_type, b.heading_level, ";
  // The empty text keeps the column in place, because `read_outline_entry` reads column 5 in
  // either case.
  sql += with_content ? "b.content" : "''";
  // Pages in rel_path order, each with its blocks through the (page_id, seq) index: the rows come
  // out in the order asked for, with no sort of the whole vault's outline.
  sql += " FROM pages p CROSS JOIN blocks b ON b.page_id = p.id WHERE ";
  // For two pages this gives "p.rel_path IN (?1, ?2) AND (". The bracket is needed because AND
  // binds tighter than OR: without it the headings of all other notes would come back too.
  if (one_page) {
    sql += "p.rel_path IN (";
    for (std::size_t i = 1; i <= pages; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sql += ") AND (";
  }
  sql += "b.block_type IN (";
  for (std::size_t i = 0; i < kListKinds.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += '\'';
    sql += markdown::block_type_name(kListKinds[i]);
    sql += '\'';
  }
  sql += ") OR b.heading_level IS NOT NULL";
  if (one_page) sql += ")";
  sql += " ORDER BY p.rel_path, b.seq";
  return sql;
}

bool is_list_type(std::string_view type) {
  return std::ranges::any_of(kListKinds, [&](markdown::BlockKind k) { return markdown::block_type_name(k) == type; });
}

}  // namespace

namespace {

// Appends the rows of a run outline statement to the outline; `note_of` names the note of a row
// from its first column.
template <class NoteOf>
Result<void> collect_outline_entries(sqlite::Statement* stmt, ContextOutline& outline, NoteOf&& note_of) {
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto rel_path = note_of(*stmt);
    if (!rel_path) return std::unexpected(std::move(rel_path.error()));
    auto entry = read_outline_entry(*stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Appends in row order, so the order of the statement becomes the order of the entries.
    outline[std::move(*rel_path)].push_back(std::move(*entry));
  }
  return {};
}

Result<void> collect_outline_rows(sqlite::Statement* stmt, ContextOutline& outline) {
  return collect_outline_entries(stmt, outline, [](const sqlite::Statement& row) { return row.column_text_strict(0); });
}

}  // namespace

Result<ContextOutline> read_context_outline(sqlite::Connection& conn) {
  auto stmt = conn.prepare(outline_sql());
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(0); !r) return std::unexpected(std::move(r.error()));
  ContextOutline outline;
  if (auto r = collect_outline_rows(&*stmt, outline); !r) return std::unexpected(std::move(r.error()));
  return outline;
}

Result<ContextOutline> read_outline_shape(sqlite::Connection& conn) {
  // Without content the entries still carry seq, depth, level and the list flag, which is all that
  // `find_context_entry` looks at. Texts built from such an outline would be empty.
  auto stmt = conn.prepare(outline_sql(0, false));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(0); !r) return std::unexpected(std::move(r.error()));
  ContextOutline outline;
  if (auto r = collect_outline_rows(&*stmt, outline); !r) return std::unexpected(std::move(r.error()));
  return outline;
}

namespace {
// Notes named by one statement: a page of a reply's rows names at most this many.
constexpr std::size_t kNotesPerStatement = 500;

Result<ContextOutline> read_outline_of(sqlite::Connection& conn, const std::vector<std::string>& rel_paths,
                                       bool with_content) {
  ContextOutline outline;
  // Views into the caller's strings, which stay alive for the whole call.
  std::vector<std::string_view> notes(rel_paths.begin(), rel_paths.end());
  std::ranges::sort(notes);
  // `unique` drops only neighbours, hence the sort before it. A path left in twice could fall into
  // two statements and have its entries appended twice.
  const auto [first, last] = std::ranges::unique(notes);
  notes.erase(first, last);
  for (std::size_t start = 0; start < notes.size(); start += kNotesPerStatement) {
    // 1,200 notes are read as 500, 500 and 200; an empty list runs no statement.
    const std::size_t count = std::min(kNotesPerStatement, notes.size() - start);
    auto stmt = conn.prepare(outline_sql(count, with_content));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < count; ++i) {
      // SQL parameters count from 1, the vector from 0.
      if (auto r = stmt->bind(static_cast<int>(i + 1), notes[start + i]); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = collect_outline_rows(&*stmt, outline); !r) return std::unexpected(std::move(r.error()));
  }
  return outline;
}
}  // namespace

Result<ContextOutline> read_context_outline_of(sqlite::Connection& conn, const std::vector<std::string>& rel_paths) {
  return read_outline_of(conn, rel_paths, true);
}

Result<ContextOutline> read_outline_shape_of(sqlite::Connection& conn, const std::vector<std::string>& rel_paths) {
  return read_outline_of(conn, rel_paths, false);
}

Result<ContextOutline> read_context_outline_within(sqlite::Connection& conn, std::span<const OutlineBound> bounds) {
  ContextOutline outline;
  const std::string list_types = list_block_types_sql();
  // Each note's blocks before its bound through the (page_id, seq) index, the notes in the order given.
  // The bounds are taken apart once into a table of their own: read in the join, each bound's array
  // would be parsed again for every block it is compared with.
  const std::string sql =
      "WITH bound(k, page_id, before_seq, max_depth) AS MATERIALIZED "
      "(SELECT key, value ->> 0, value ->> 1, value ->> 2 FROM json_each(?1)) "
      "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content FROM bound j "
      "CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq < j.before_seq WHERE (b.block_type IN (" +
      list_types + ") AND b.depth < j.max_depth) OR (b.heading_level IS NOT NULL AND b.depth <= j.max_depth)";
  for (std::size_t start = 0; start < bounds.size(); start += kNotesPerStatement) {
    const std::span<const OutlineBound> batch = bounds.subspan(start, std::min(kNotesPerStatement, bounds.size() - start));
    // The bounds travel as one JSON text, so the statement stays the same for any batch size and
    // can be cached. A bound with page 7, seq 12 and depth 3 gives "[[7,12,3]]". Only integers go
    // in, so nothing needs escaping.
    std::string triples = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) triples += ',';
      triples += '[' + std::to_string(batch[i].page_id) + ',' + std::to_string(batch[i].before_seq) + ',' +
                 std::to_string(batch[i].max_depth) + ']';
    }
    triples += ']';
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::string_view(triples)); !r) return std::unexpected(std::move(r.error()));
    auto collected = collect_outline_entries(&*stmt, outline, [&](const sqlite::Statement& row) -> Result<std::string> {
      // `json_each` gives the position in the array as key, so this counts within the batch and
      // not within `bounds`. Two bounds for one note would both add to the same entries, so a note
      // should be named once.
      const auto at = static_cast<std::size_t>(row.column_int(0));
      return batch[at].rel_path;
    });
    if (!collected) return std::unexpected(std::move(collected.error()));
  }
  // Each note's entries in seq order, whatever order the rows came in.
  for (auto& [rel_path, entries] : outline) {
    // The statement has no ORDER BY, while the backward search needs ascending seq. Testing first
    // spares the sort when the rows already came in order.
    if (!std::ranges::is_sorted(entries, {}, &OutlineEntry::seq)) std::ranges::sort(entries, {}, &OutlineEntry::seq);
  }
  return outline;
}

Result<OutlineEntry> read_outline_entry(const sqlite::Statement& row) {
  // Both SELECTs must keep columns 1 to 5 in this order. Column 0 differs between them, a path in
  // one and a position in the other, and is left to `note_of`.
  auto seq = row.column_int_strict(1);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto depth = row.column_int_strict(2);
  if (!depth) return std::unexpected(std::move(depth.error()));
  auto type = row.column_text_strict(3);
  if (!type) return std::unexpected(std::move(type.error()));
  std::optional<std::uint8_t> level;
  // A null level means that the block is no heading; the entry's level then stays empty.
  if (!row.column_is_null(4)) {
    auto value = row.column_int_strict(4);
    if (!value) return std::unexpected(std::move(value.error()));
    level = static_cast<std::uint8_t>(*value);
  }
  auto content = row.column_text_strict(5);
  if (!content) return std::unexpected(std::move(content.error()));
  OutlineEntry entry;
  entry.seq = static_cast<std::uint32_t>(*seq);
  entry.depth = *depth;
  entry.content = std::move(*content);
  entry.heading_level = level;
  entry.list_item = is_list_type(*type);
  entry.task = *type == markdown::block_type_name(markdown::BlockKind::Task);
  return entry;
}

// The same test as the WHERE clause of `read_context_outline_within`; the two must change
// together. With a maximum depth of 2, a list item at depth 1 is reached and one at depth 2 is
// not, while a heading at depth 2 still is.
bool bound_reaches(const OutlineBound& bound, const OutlineEntry& entry) {
  if (entry.seq >= bound.before_seq) return false;
  return (entry.list_item && entry.depth < bound.max_depth) || (entry.heading_level && entry.depth <= bound.max_depth);
}

std::string list_block_types_sql() {
  // The list kinds as the whole outline's statement names them.
  std::string out;
  for (std::size_t i = 0; i < kListKinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out += markdown::block_type_name(kListKinds[i]);
    out += '\'';
  }
  return out;
}

std::optional<ContextEntry> find_context_entry(const ContextOutline& outline, std::string_view rel_path,
                                               std::uint32_t seq, std::int64_t depth,
                                               std::optional<std::uint8_t> level_bound) {
  auto found = outline.find(std::string(rel_path));
  if (found == outline.end()) return std::nullopt;
  const auto& entries = found->second;
  const auto d = static_cast<std::uint64_t>(depth);
  // A list parent is sought through the whole note before any heading is considered. For a block
  // at seq 8 and depth 1, a list item at seq 3 and depth 0 wins over a heading at seq 5.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->seq < seq && it->list_item && static_cast<std::uint64_t>(it->depth) < d) {
      // Points into the outline, which must stay alive and unchanged while the result is in use.
      return ContextEntry{&*it, BlockContext::Kind::Parent};
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // A heading may stand at the block's own depth, and with a level bound it must rank higher
    // than that level. From a level 2 heading at seq 6, another level 2 at seq 4 is passed over
    // and a level 1 at seq 1 is taken.
    if (it->seq < seq && it->heading_level && static_cast<std::uint64_t>(it->depth) <= d &&
        (!level_bound || *it->heading_level < *level_bound)) {
      return ContextEntry{&*it, BlockContext::Kind::Heading};
    }
  }
  return std::nullopt;
}

std::string clip_snippet(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // only where a character begins.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only when a 161st character begins, so a text of exactly 160 characters comes back
    // whole and without an ellipsis.
    if (chars == kClipChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::string context_entry_text(const OutlineEntry& entry) {
  std::string_view text = entry.content;
  // A list item can hold a heading as its text: "## Plan" is shown as "Plan". A text of nothing
  // but "#" signs has no end of the marker to find and stays as it is.
  if (entry.list_item && markdown::atx_heading_level(text)) {
    const auto marker = text.find_first_not_of('#');
    if (marker != std::string_view::npos && (text[marker] == ' ' || text[marker] == '\t')) {
      text.remove_prefix(marker + 1);
    }
  }
  return clip_snippet(text);
}

std::optional<BlockContext> block_context(const ContextOutline& outline, std::string_view rel_path,
                                          std::uint32_t seq, std::int64_t depth) {
  // The first step has no level bound, so a heading of any level can be the direct context.
  auto first = find_context_entry(outline, rel_path, seq, depth, std::nullopt);
  if (!first) return std::nullopt;
  BlockContext context;
  context.kind = first->kind;
  context.text = context_entry_text(*first->entry);
  std::vector<std::string> ancestors;
  const OutlineEntry* current = first->entry;
  // Every step moves to a strictly smaller seq, so the walk ends.
  while (auto next = find_context_entry(outline, rel_path, current->seq, current->depth, current->heading_level)) {
    ancestors.push_back(context_entry_text(*next->entry));
    current = next->entry;
  }
  // The walk collects from the inside out, but the chain reads from the outermost ancestor
  // inwards, with the direct context last.
  std::ranges::reverse(ancestors);
  ancestors.push_back(context.text);
  if (ancestors.size() >= kLongChain) {
    // Five entries A, B, C, D, E become A, an ellipsis, E; a chain of four is kept whole.
    context.chain = {ancestors.front(), "\u2026", ancestors.back()};
  } else {
    context.chain = std::move(ancestors);
  }
  return context;
}

std::optional<BlockContext> dedupe_context_chain(std::optional<BlockContext> context, std::string_view title) {
  if (!context) return std::nullopt;
  auto& chain = context->chain;
  // Removes only equal neighbours, before the title is compared. With the title "Plan", the chain
  // Plan, Plan, Tasks first becomes Plan, Tasks and then Tasks.
  chain.erase(std::unique(chain.begin(), chain.end()), chain.end());
  if (!chain.empty() && chain.front() == title) {
    // When the title is all there is, the context would tell the reader nothing new, so none is
    // returned instead of an empty chain.
    if (chain.size() == 1) return std::nullopt;
    chain.erase(chain.begin());
  }
  return context;
}

}  // namespace tovel::derived
