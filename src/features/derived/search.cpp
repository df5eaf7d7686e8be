#include "features/derived/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "components/markdown/model.hpp"
#include "components/unicode/unicode.hpp"
#include "features/derived/page_keys.hpp"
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
constexpr std::string_view kRankedSnippetSql =
    "SELECT rowid, tovel_rank(blocks_fts, 52, ?2, ?3), "
    "snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
    "FROM blocks_fts WHERE blocks_fts MATCH ?1 AND tovel_rank(blocks_fts, 52, ?2, ?3) < 1e300 "
    "ORDER BY tovel_rank(blocks_fts, 52, ?2, ?3) LIMIT 52";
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

Result<std::vector<Ranked>> ranked_row_by_row(sqlite::Connection& conn, const std::string& expression) {
  std::vector<Ranked> ranked;
  auto counts = phrase_row_counts(conn, expression);
  if (!counts) return std::unexpected(std::move(counts.error()));
  for (const bool by_gain : {true, false}) {
    ranked.clear();
    auto stmt = prepare_ranked(conn, kRankedSnippetSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::string_view(expression)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(2, std::int64_t{by_gain ? 1 : 0}); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(3, std::string_view(*counts)); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto rowid = stmt->column_int_strict(0);
      if (!rowid) return std::unexpected(std::move(rowid.error()));
      auto snippet = stmt->column_text_strict(2);
      if (!snippet) return std::unexpected(std::move(snippet.error()));
      ranked.push_back({*rowid, std::strtod(stmt->column_text(1).c_str(), nullptr), std::move(*snippet)});
    }
    if (!by_gain || !close_gains(ranked)) break;
  }
  return ranked;
}

Result<std::vector<BlockHit>> collect_block_hits(sqlite::Connection& conn, const std::string& expression) {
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
      auto walked = best_rows_in_one_walk(conn, asked);
      if (!walked) return std::unexpected(std::move(walked.error()));
      best = std::move(*walked);
    }
  }
  if (best) {
    ranked = std::move(*best);
  } else {
    auto by_row = ranked_row_by_row(conn, asked);
    if (!by_row) return std::unexpected(std::move(by_row.error()));
    ranked = std::move(*by_row);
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

Result<BlockPass> run_block_pass(sqlite::Connection& conn, const std::string& match_expression) {
  auto hits = collect_block_hits(conn, match_expression);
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
