#include "features/derived/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "components/markdown/model.hpp"
#include "components/unicode/unicode.hpp"
#include "features/derived/page_keys.hpp"
#include "features/derived/read_side_by_side.hpp"
#include "features/derived/search_letter_classes.hpp"
#include "features/derived/search_rank.hpp"
#include "features/derived/search_term_rows.hpp"

namespace tovel::derived {
namespace {

constexpr char32_t kMatchStart = 0xE000;
constexpr char32_t kMatchEnd = 0xE001;

// The block pass's statement, as it answers: the best matches (51, one row
// more than is answered, to know whether the answer was cut) with their page,
// block and snippet.
constexpr std::string_view kBlockSql =
    "SELECT p.rel_path, p.title, b.seq, b.block_type, "
    "snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
    "FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid JOIN pages p ON p.id = b.page_id "
    "WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts) LIMIT 51";
// The same in two steps, which is how it runs: joining every match to its
// block and page before the sort costs more than the full-text search itself,
// so the ranked rows and their snippets come first and only the kept rows are
// joined. A kept row that does not join (an index whose rows disagree) makes
// the statement above answer instead.
// The rank is bm25 for every row that can still be kept (search_rank.hpp), so the order and the
// rows kept are bm25's. Rows it ranks after every kept one are left out before they reach the sort
// or their snippet (which reads and splits the block's whole text): on a short prefix that is
// nearly every match.
// The phrases' row counts the index keeps (search_term_rows.hpp) go in as ?3, so that their rows
// are not walked to count them.
// One row past the 51 is read in that statement, so that the rows at the cut can be checked for a
// gain too close to tell apart (search_rank.hpp).
// The rows are those of a range of rowids (?4 to ?5, every row when the range is whole), so that a
// walk over many rows can be split into ranges ranked side by side.
constexpr std::string_view kRankedSnippetSql =
    "SELECT rowid, tovel_rank(blocks_fts, 52, ?2, ?3), "
    "snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
    "FROM blocks_fts WHERE blocks_fts MATCH ?1 AND rowid BETWEEN ?4 AND ?5 "
    "AND tovel_rank(blocks_fts, 52, ?2, ?3) < 1e300 "
    "ORDER BY tovel_rank(blocks_fts, 52, ?2, ?3) LIMIT 52";
constexpr std::size_t kRankedLimit = 52;
// Each in a statement of its own, so that each reads one end of the table instead of all of it.
constexpr std::string_view kBlockIdBoundsSql = "SELECT (SELECT min(id) FROM blocks), (SELECT max(id) FROM blocks)";
constexpr std::size_t kRankedRows = kSearchBlockLimit + 1;
// For an expression of one phrase: the best rows in one call, then each one's snippet by rowid.
constexpr std::string_view kBestRowsSql =
    "SELECT tovel_best(blocks_fts, 52) FROM blocks_fts WHERE blocks_fts MATCH ?1 LIMIT 1";
constexpr std::string_view kSnippetOfRowSql =
    "SELECT snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
    "FROM blocks_fts WHERE blocks_fts MATCH ?1 AND rowid = ?2";
// The kept rows' snippets in one more walk over the phrase's rows, for a phrase of few rows: each
// lookup above opens the phrase's lists again, which costs more than walking a few thousand rows.
// The `+` keeps the rowids a filter on the walk instead of one lookup each.
constexpr std::string_view kSnippetsOfRowsSql =
    "SELECT rowid, snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
    "FROM blocks_fts WHERE blocks_fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?2))";
// The words of the index, one row per instance, so that the first word at or after a bound is
// found without reading any word's whole list.
constexpr std::string_view kTermTableSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.tovel_fts_terms USING fts5vocab(main, blocks_fts, instance)";
constexpr std::string_view kFirstTermSql =
    "SELECT term FROM temp.tovel_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT 1";
constexpr std::string_view kBlockOfRowSql =
    "SELECT p.rel_path, p.title, b.seq, b.block_type FROM blocks b JOIN pages p ON p.id = b.page_id WHERE b.id = ?1";


Result<std::vector<PageRef>> page_pass(sqlite::Connection& conn, std::string_view needle) {
  auto keys = page_keys(conn);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<PageRef> kept;
  // Set up once for every page's path and title: a plain find stops at each byte equal to the
  // needle's first, which for a common letter is most words of a title, on each of a vault's pages.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const auto contains = [&](std::string_view text) {
    return std::search(text.begin(), text.end(), searcher) != text.end() || needle.empty();
  };
  for (const auto& page : (*keys)->pages) {
    if (kept.size() == kSearchPageLimit) break;
    if (contains(page.folded_path) || contains(page.folded_title)) {
      kept.push_back({page.row.rel_path, page.row.title});
    }
  }
  return kept;
}

Result<BlockHit> decode_search_row(const sqlite::Statement& stmt) {
  BlockHit hit;
  auto rel_path = stmt.column_text_strict(0);
  if (!rel_path) return std::unexpected(std::move(rel_path.error()));
  auto title = stmt.column_text_strict(1);
  if (!title) return std::unexpected(std::move(title.error()));
  auto seq = stmt.column_int_strict(2);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto block_type = stmt.column_text_strict(3);
  if (!block_type) return std::unexpected(std::move(block_type.error()));
  auto snippet = stmt.column_text_strict(4);
  if (!snippet) return std::unexpected(std::move(snippet.error()));
  hit.rel_path = std::move(*rel_path);
  hit.title = std::move(*title);
  hit.seq = static_cast<std::int32_t>(*seq);
  hit.block_type = std::move(*block_type);
  hit.snippet = split_snippet_runs(*snippet);
  return hit;
}

// Reads every row of a bound statement as a block hit.
Result<void> collect_search_rows(sqlite::Statement& stmt, std::vector<BlockHit>& out) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto hit = decode_search_row(stmt);
    if (!hit) return std::unexpected(std::move(hit.error()));
    out.push_back(std::move(*hit));
  }
}

Result<std::vector<BlockHit>> whole_block_statement(sqlite::Connection& conn, const std::string& expression) {
  auto stmt = conn.prepare_cached(kBlockSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(expression)); !r) return std::unexpected(std::move(r.error()));
  std::vector<BlockHit> hits;
  if (auto r = collect_search_rows(*stmt, hits); !r) return std::unexpected(std::move(r.error()));
  return hits;
}

// Two neighbouring ranks so close that multiplying both by the same factor could round them to
// one value, which the full rank would order by row instead. The ranks are read as printed, to 15
// digits: two that print alike are equal gains, which come in row order, unless they come the
// other way round.
template <class Rows>
bool close_gains(const Rows& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double a = rows[i - 1].rank;
    const double b = rows[i].rank;
    if (a == b ? rows[i].rowid < rows[i - 1].rowid : gains_too_close(a, b)) {
      return true;
    }
  }
  return false;
}

struct Ranked {
  std::int64_t rowid;
  double rank;
  std::string snippet;
};

// One word of at most two letters: the engine reads it from its list of short prefixes, so finding
// one matching row by its rowid is cheap. A longer prefix is merged from the lists of every word it
// starts, again for each row looked up.
bool short_prefix_word(std::string_view expression) {
  if (expression.find(' ') != std::string_view::npos || expression.size() < 3 || expression.front() != '"' ||
      !expression.ends_with("\"*")) {
    return false;
  }
  const std::string_view word = expression.substr(1, expression.size() - 3);
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < word.size(); pos += unicode::decode_utf8(word, pos).len) ++letters;
  return letters <= 2;
}


// The first word of the index in [from, below), if any.
Result<std::optional<std::string>> first_term(sqlite::Connection& conn, const std::string& from,
                                             const std::string& below) {
  auto stmt = conn.prepare_cached(kFirstTermSql);
  if (!stmt && stmt.error().message().find("no such table") != std::string::npos) {
    if (auto r = conn.exec(kTermTableSql); !r) return std::unexpected(std::move(r.error()));
    stmt = conn.prepare_cached(kFirstTermSql);
  }
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(from)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, std::string_view(below)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto term = stmt->column_text_strict(0);
  if (!term) return std::unexpected(std::move(term.error()));
  return std::optional<std::string>{std::move(*term)};
}

}  // namespace

// The same rows, instances, ranks and snippets: a row of the word is looked up in its own list,
// where a prefix merges the lists of every word it starts for each lookup. Shorter prefixes have
// lists of their own.
Result<std::string> narrowed_match_expression(sqlite::Connection& conn, const std::string& expression) {
  if (!expression.ends_with("\"*")) return expression;
  const std::size_t end = expression.size() - 2;
  std::size_t start = end;
  while (start > 0 && plain_ascii(expression[start - 1])) --start;
  // The word must be the whole of the last phrase: opened by a quote at the start or after a space.
  if (end - start < 3 || start == 0 || expression[start - 1] != '"' || (start > 1 && expression[start - 2] != ' ')) {
    return expression;
  }
  const std::string word = ascii_token(std::string_view(expression).substr(start, end - start));
  std::string below = word;
  ++below.back();  // a letter or digit: the next byte is still ASCII
  auto first = first_term(conn, word, below);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first || !plain_ascii_word(**first)) return expression;
  // Every other word it starts sorts after the first word and any byte: words hold no NUL.
  auto second = first_term(conn, **first + '\x01', below);
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) return expression;
  return expression.substr(0, start) + **first + '"';
}

namespace {

// One phrase whose rows are cheap to look up by rowid: a short prefix, or no prefix at all.
bool one_phrase_looked_up_by_row(std::string_view expression) {
  if (short_prefix_word(expression)) return true;
  return expression.size() >= 2 && expression.front() == '"' && expression.back() == '"' &&
         expression.find(' ') == std::string_view::npos;
}

// Each row's snippet, looked up by its rowid; false when a row is not found (an index whose rows
// disagree).
Result<bool> snippets_row_by_row(sqlite::Connection& conn, const std::string& expression, std::vector<Ranked>& rows) {
  auto snippet = conn.prepare_cached(kSnippetOfRowSql);
  if (!snippet) return std::unexpected(std::move(snippet.error()));
  for (Ranked& row : rows) {
    if (auto r = snippet->bind(1, std::string_view(expression)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = snippet->bind(2, row.rowid); !r) return std::unexpected(std::move(r.error()));
    auto found = snippet->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      if (auto r = snippet->reset(); !r) return std::unexpected(std::move(r.error()));
      return false;
    }
    auto text = snippet->column_text_strict(0);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto r = snippet->reset(); !r) return std::unexpected(std::move(r.error()));
    row.snippet = std::move(*text);
  }
  return true;
}

// The same rows' snippets, read in one walk over the expression's rows.
Result<bool> snippets_in_one_walk(sqlite::Connection& conn, const std::string& expression, std::vector<Ranked>& rows) {
  std::string ids = "[";
  for (const Ranked& row : rows) {
    if (ids.size() > 1) ids.push_back(',');
    ids += std::to_string(row.rowid);
  }
  ids.push_back(']');
  auto stmt = conn.prepare_cached(kSnippetsOfRowsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(expression)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, std::string_view(ids)); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::pair<std::int64_t, std::string>> found;
  found.reserve(rows.size());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto rowid = stmt->column_int_strict(0);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    auto text = stmt->column_text_strict(1);
    if (!text) return std::unexpected(std::move(text.error()));
    found.emplace_back(*rowid, std::move(*text));
  }
  // Sorted by rowid for the lookups below, whatever order the walk met them in.
  std::ranges::sort(found, {}, &std::pair<std::int64_t, std::string>::first);
  for (Ranked& row : rows) {
    const auto it = std::ranges::lower_bound(found, row.rowid, {}, &std::pair<std::int64_t, std::string>::first);
    if (it == found.end() || it->first != row.rowid) return false;
    row.snippet = std::move(it->second);
  }
  return true;
}

// The best rows of one phrase found in one walk inside the engine (search_rank.hpp), then the kept
// rows' snippets (kSnippetWalkRows): no statement step, rank call or snippet check for
// each of the hundreds of thousands of rows a letter matches. Nothing when the walk cannot tell the
// order exactly; the rows are then ranked row by row.
Result<std::optional<std::vector<Ranked>>> best_rows_in_one_walk(sqlite::Connection& conn,
                                                                 const std::string& expression) {
  std::vector<BestRow> best;
  std::int64_t walked = 0;
  {
    auto stmt = prepare_ranked(conn, kBestRowsSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::string_view(expression)); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::vector<Ranked>>{std::vector<Ranked>{}};  // nothing matched
    if (stmt->column_is_null(0)) return std::optional<std::vector<Ranked>>{};
    auto packed = stmt->column_blob_view_strict(0);
    if (!packed) return std::unexpected(std::move(packed.error()));
    best = unpack_best_rows(*packed);
    walked = best_rows_walked(*packed);
  }
  std::vector<Ranked> ranked;
  ranked.reserve(best.size());
  for (const BestRow& row : best) ranked.push_back({row.rowid, row.rank, {}});
  auto found = walked <= kSnippetWalkRows ? snippets_in_one_walk(conn, expression, ranked)
                                          : snippets_row_by_row(conn, expression, ranked);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::vector<Ranked>>{};
  return std::optional<std::vector<Ranked>>{std::move(ranked)};
}

// The same rows for one letter's prefix, read from its classes (search_letter_classes.hpp) instead
// of walking its matches; nothing when the classes cannot tell.
Result<std::optional<std::vector<Ranked>>> best_rows_of_letter(sqlite::Connection& conn,
                                                               const std::string& expression) {
  auto best = letter_best_rows(conn, expression, kLetterClassRows);
  if (!best) return std::unexpected(std::move(best.error()));
  if (!*best) return std::optional<std::vector<Ranked>>{};
  std::vector<Ranked> ranked;
  ranked.reserve((*best)->rowids.size());
  for (const std::int64_t rowid : (*best)->rowids) ranked.push_back({rowid, 0.0, {}});
  // Read as the walk reads them, so that each snippet comes the same way.
  auto found = (*best)->matches <= kSnippetWalkRows ? snippets_in_one_walk(conn, expression, ranked)
                                                    : snippets_row_by_row(conn, expression, ranked);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::vector<Ranked>>{};
  return std::optional<std::vector<Ranked>>{std::move(ranked)};
}

// One range of rowids, inclusive at both ends, of the rows ranked in one statement.
struct RankedRange {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  std::vector<Ranked> rows;
  std::vector<double> exact;  // each row's rank as the statement ordered by it, to merge ranges by
  std::vector<std::int64_t> counted;  // the rows in the range of each phrase counted there
};

// The rows of one phrase alone, as the rank counts a phrase's rows for its idf, in a range.
constexpr std::string_view kPhraseRowsInRangeSql =
    "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";

Result<void> count_in_range(sqlite::Connection& conn, const std::vector<std::string_view>& phrases,
                            RankedRange& range) {
  range.counted.clear();
  auto stmt = conn.prepare_cached(kPhraseRowsInRangeSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const std::string_view phrase : phrases) {
    Result<void> bound = stmt->bind(1, phrase);
    if (bound) bound = stmt->bind(2, range.first);
    if (bound) bound = stmt->bind(3, range.last);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    range.counted.push_back(*row ? stmt->column_int(0) : 0);
    if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

Result<void> rank_range(sqlite::Connection& conn, const std::string& expression, bool by_gain,
                        const std::string& counts, RankedRange& range) {
  range.rows.clear();
  range.exact.clear();
  auto stmt = prepare_ranked(conn, kRankedSnippetSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> bound = stmt->bind(1, std::string_view(expression));
  if (bound) bound = stmt->bind(2, std::int64_t{by_gain ? 1 : 0});
  if (bound) bound = stmt->bind(3, std::string_view(counts));
  if (bound) bound = stmt->bind(4, range.first);
  if (bound) bound = stmt->bind(5, range.last);
  if (!bound) return std::unexpected(std::move(bound.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto rowid = stmt->column_int_strict(0);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    auto snippet = stmt->column_text_strict(2);
    if (!snippet) return std::unexpected(std::move(snippet.error()));
    range.exact.push_back(stmt->column_double(1));
    range.rows.push_back({*rowid, std::strtod(stmt->column_text(1).c_str(), nullptr), std::move(*snippet)});
  }
}

// The fewest rows of a phrase whose count is known: no more rows match the whole expression.
std::optional<std::int64_t> fewest_known_rows(const std::vector<std::int64_t>& counts) {
  std::optional<std::int64_t> fewest;
  for (const std::int64_t rows : counts) {
    if (rows >= 0) fewest = std::min(rows, fewest.value_or(rows));
  }
  return fewest;
}

// Ranges about as wide each over the blocks' ids, the first and last open-ended; one whole range
// when there are too few ids to split, or fewer than `from_rows`.
Result<std::vector<RankedRange>> rowid_ranges(sqlite::Connection& conn, std::size_t parts, std::int64_t from_rows) {
  std::vector<RankedRange> ranges(1);
  auto stmt = conn.prepare_cached(kBlockIdBoundsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->column_is_null(0) || stmt->column_is_null(1)) return ranges;
  const std::int64_t low = stmt->column_int(0);
  const std::int64_t high = stmt->column_int(1);
  if (high < low) return ranges;
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (span < parts || span < static_cast<std::uint64_t>(std::max<std::int64_t>(from_rows, 1) - 1)) return ranges;
  for (std::size_t part = 1; part < parts; ++part) {
    // span * part / parts, without overflow
    const std::uint64_t offset = span / parts * part + span % parts * part / parts;
    const auto from = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + offset);
    ranges.back().last = from - 1;
    ranges.push_back(RankedRange{.first = from});
  }
  return ranges;
}

// The best rows as the one statement over every row gives them: the rows a range keeps are its
// best in (rank, rowid) order, the order the statement's sort keeps too (equal ranks in the order
// the rows are met), and a row a range leaves out ranks after all of that range's kept rows, so the
// best of every range's kept rows are the best of all.
std::vector<Ranked> merged_best(std::vector<RankedRange>& ranges) {
  std::vector<std::pair<double, Ranked>> all;
  for (RankedRange& range : ranges) {
    for (std::size_t i = 0; i < range.rows.size(); ++i) all.emplace_back(range.exact[i], std::move(range.rows[i]));
  }
  std::ranges::sort(all, [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second.rowid < b.second.rowid);
  });
  std::vector<Ranked> out;
  out.reserve(std::min(all.size(), kRankedLimit));
  for (auto& [exact, row] : all) {
    if (out.size() == kRankedLimit) break;
    out.push_back(std::move(row));
  }
  return out;
}

// Whether the rows of an expression may be many enough to rank in ranges: the fewest rows of a
// phrase whose count is kept, when any is, reach `from_rows`, and no phrase is a plain word whose
// count is not kept, which is in too few rows for that.
bool may_match_many(const std::vector<std::string_view>& phrases, const std::vector<std::int64_t>& known,
                    std::int64_t from_rows) {
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::string_view phrase = phrases[i];
    if (known[i] < 0 && !phrase.ends_with('*') && plain_ascii_word(phrase.substr(1, phrase.size() - 2))) return false;
  }
  const auto fewest = fewest_known_rows(known);
  return !fewest || *fewest >= from_rows;
}

// Counts each phrase of `known` at -1 in the ranges side by side, the rows of that phrase alone.
Result<void> count_in_ranges(sqlite::Connection& conn, const std::filesystem::path& file,
                             const std::vector<std::string_view>& phrases, std::vector<std::int64_t>& known,
                             std::vector<RankedRange>& ranges) {
  std::vector<std::string_view> uncounted;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (known[i] < 0) uncounted.push_back(phrases[i]);
  }
  if (uncounted.empty()) return {};
  const auto count = [&](sqlite::Connection& on, std::size_t part) { return count_in_range(on, uncounted, ranges[part]); };
  if (auto r = read_parts_side_by_side(conn, file, ranges.size(), "tovel-search", count); !r) return r;
  for (std::size_t i = 0, next = 0; i < phrases.size(); ++i) {
    if (known[i] >= 0) continue;
    known[i] = 0;
    for (const RankedRange& range : ranges) known[i] += range.counted[next];
    ++next;
  }
  return {};
}

// The rows ranked by `tovel_rank`, in one statement or in ranges side by side (`RankSplit`); nothing
// when `only_split` and they are not split, for the caller to rank its own way.
// In ranges, the phrases of several whose counts are not kept are counted in the same ranges first,
// so that no range walks all of a phrase's rows to count them; too few rows then, and they are
// ranked in one statement with those counts. One phrase is ranked by its gain, which needs no
// count, and counted only for the pass with its idf.
Result<std::optional<std::vector<Ranked>>> ranked_row_by_row(sqlite::Connection& conn, const std::string& expression,
                                                             const RankSplit& split, bool only_split) {
  auto counts = phrase_row_counts(conn, expression);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::vector<std::string_view> phrases = expression_phrases(expression);
  std::vector<std::int64_t> known = counts->empty() ? std::vector<std::int64_t>(phrases.size(), -1) : *counts;
  const auto uncounted = [&] { return std::ranges::any_of(known, [](std::int64_t rows) { return rows < 0; }); };
  std::vector<RankedRange> ranges(1);
  // Held only while ranges are read apart, so that every connection reads the same rows.
  std::optional<ReadSnapshot> snapshot;
  const auto file = file_read_alike(conn);
  if (file && split.parts > 1 && !phrases.empty() && may_match_many(phrases, known, split.from_rows)) {
    snapshot.emplace(conn);
    auto split_ranges = rowid_ranges(conn, split.parts, split.from_rows);
    if (!split_ranges) return std::unexpected(std::move(split_ranges.error()));
    ranges = std::move(*split_ranges);
  }
  if (ranges.size() > 1 && phrases.size() > 1 && uncounted()) {
    if (auto r = count_in_ranges(conn, *file, phrases, known, ranges); !r) return std::unexpected(std::move(r.error()));
    if (*fewest_known_rows(known) < split.from_rows) ranges = std::vector<RankedRange>(1);
  }
  if (only_split && ranges.size() == 1) return std::optional<std::vector<Ranked>>{};
  if (split.ranges_ranked != nullptr) *split.ranges_ranked = ranges.size();
  std::vector<Ranked> ranked;
  for (const bool by_gain : {true, false}) {
    if (ranges.size() > 1 && !by_gain && uncounted()) {
      if (auto r = count_in_ranges(conn, *file, phrases, known, ranges); !r) return std::unexpected(std::move(r.error()));
    }
    const std::string counts_text = phrase_counts_text(known);
    const auto read = [&](sqlite::Connection& on, std::size_t part) {
      return rank_range(on, expression, by_gain, counts_text, ranges[part]);
    };
    if (auto r = read_parts_side_by_side(conn, file.value_or(std::filesystem::path()), ranges.size(), "tovel-search",
                                         read);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    // One range is already in the statement's order.
    ranked = ranges.size() == 1 ? std::move(ranges.front().rows) : merged_best(ranges);
    if (!by_gain || !close_gains(ranked)) break;
  }
  return std::optional<std::vector<Ranked>>{std::move(ranked)};
}

Result<std::vector<BlockHit>> collect_block_hits(sqlite::Connection& conn, const std::string& expression,
                                                 const RankSplit& split) {
  auto narrowed = narrowed_match_expression(conn, expression);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  const std::string& asked = *narrowed;
  std::vector<Ranked> ranked;
  std::optional<std::vector<Ranked>> best;
  if (one_phrase_looked_up_by_row(asked)) {
    auto classes = best_rows_of_letter(conn, asked);
    if (!classes) return std::unexpected(std::move(classes.error()));
    best = std::move(*classes);
    if (!best) {
      // A phrase of many rows is ranked faster in ranges side by side than in one walk.
      auto in_ranges = ranked_row_by_row(conn, asked, split, /*only_split=*/true);
      if (!in_ranges) return std::unexpected(std::move(in_ranges.error()));
      best = std::move(*in_ranges);
    }
    if (!best) {
      auto walked = best_rows_in_one_walk(conn, asked);
      if (!walked) return std::unexpected(std::move(walked.error()));
      best = std::move(*walked);
    }
  }
  if (best) {
    ranked = std::move(*best);
  } else {
    auto by_row = ranked_row_by_row(conn, asked, split, /*only_split=*/false);
    if (!by_row) return std::unexpected(std::move(by_row.error()));
    ranked = std::move(**by_row);
  }
  if (ranked.size() > kRankedRows) ranked.resize(kRankedRows);
  std::vector<BlockHit> hits;
  hits.reserve(ranked.size());
  auto block = conn.prepare_cached(kBlockOfRowSql);
  if (!block) return std::unexpected(std::move(block.error()));
  for (auto& row : ranked) {
    if (auto r = block->bind(1, row.rowid); !r) return std::unexpected(std::move(r.error()));
    auto found = block->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return whole_block_statement(conn, expression);
    BlockHit hit;
    auto rel_path = block->column_text_strict(0);
    if (!rel_path) return std::unexpected(std::move(rel_path.error()));
    auto title = block->column_text_strict(1);
    if (!title) return std::unexpected(std::move(title.error()));
    auto seq = block->column_int_strict(2);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto block_type = block->column_text_strict(3);
    if (!block_type) return std::unexpected(std::move(block_type.error()));
    if (auto r = block->reset(); !r) return std::unexpected(std::move(r.error()));
    hits.push_back({std::move(*rel_path), std::move(*title), static_cast<std::int32_t>(*seq), std::move(*block_type),
                    split_snippet_runs(row.snippet)});
  }
  return hits;
}

// The full-text engine reports an expression it cannot parse as a plain
// SQLITE_ERROR naming itself; nothing else of the pass is read that way.
bool is_rejected_expression(const AppError& error) {
  if (sqlite::extended_code_of(error) != sqlite::kError) return false;
  const std::string text = error.message();
  return text.find("fts5:") != std::string::npos || text.find("unterminated string") != std::string::npos;
}

}  // namespace

std::vector<SnippetRun> split_snippet_runs(std::string_view snippet) {
  std::vector<SnippetRun> runs;
  std::string pending;
  bool highlight = false;
  std::size_t pos = 0;
  while (pos < snippet.size()) {
    const auto [cp, len] = unicode::decode_utf8(snippet, pos);
    if (cp == kMatchStart || cp == kMatchEnd) {
      if (!pending.empty()) runs.push_back({std::move(pending), highlight});
      pending.clear();
      highlight = cp == kMatchStart;
    } else {
      pending.append(snippet.substr(pos, len));
    }
    pos += len;
  }
  if (!pending.empty()) runs.push_back({std::move(pending), highlight});
  return runs;
}

std::string search_match_expression(std::string_view query) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < query.size()) {
    const auto [cp, len] = unicode::decode_utf8(query, pos);
    if (unicode::is_white_space(cp)) {
      if (start) words.push_back(query.substr(*start, pos - *start));
      start.reset();
    } else if (!start) {
      start = pos;
    }
    pos += len;
  }
  if (start) words.push_back(query.substr(*start));
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back('"');
    for (const char c : words[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
    if (i + 1 == words.size()) out.push_back('*');
  }
  return out;
}

RankSplit RankSplit::for_this_machine() { return RankSplit{.parts = side_by_side_parts(), .from_rows = 4096}; }

Result<BlockPass> run_block_pass(sqlite::Connection& conn, const std::string& match_expression) {
  return run_block_pass(conn, match_expression, RankSplit::for_this_machine());
}

Result<BlockPass> run_block_pass(sqlite::Connection& conn, const std::string& match_expression,
                                 const RankSplit& split) {
  auto hits = collect_block_hits(conn, match_expression, split);
  if (!hits) {
    // A disk, memory or lock failure must not read as "nothing matched".
    if (is_rejected_expression(hits.error())) return BlockPass{};
    return std::unexpected(std::move(hits.error()));
  }
  BlockPass pass;
  pass.truncated = hits->size() > kSearchBlockLimit;
  if (pass.truncated) hits->resize(kSearchBlockLimit);
  pass.blocks = std::move(*hits);
  return pass;
}

Result<SearchResults> run_search_sql(sqlite::Connection& conn, std::string_view query) {
  SearchResults results;
  if (unicode::trim_white_space(query).empty()) return results;
  const std::string needle = markdown::normalize_page(query);
  auto pages = page_pass(conn, needle);
  if (!pages) return std::unexpected(std::move(pages.error()));
  results.pages = std::move(*pages);
  auto blocks = run_block_pass(conn, search_match_expression(query));
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  results.blocks = std::move(blocks->blocks);
  results.truncated = blocks->truncated;
  return results;
}

}  // namespace tovel::derived
