#include "features/derived/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "components/markdown/model.hpp"
#include "components/unicode/unicode.hpp"
#include "features/derived/page_keys.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search_rank.hpp"
#include "features/derived/search_term_rows.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

const std::string kStart = "\xEE\x80\x80";  // U+E000
const std::string kEnd = "\xEE\x80\x81";    // U+E001
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(SplitSnippetRuns, MarksBecomeHighlightedRuns) {
  struct Case {
    std::string snippet;
    std::vector<SnippetRun> runs;
  };
  const Case cases[] = {
      {kEllipsis + "the " + kStart + "quick" + kEnd + " fox" + kEllipsis,
       {{kEllipsis + "the ", false}, {"quick", true}, {" fox" + kEllipsis, false}}},
      {kStart + "plan" + kEnd + " for today", {{"plan", true}, {" for today", false}}},
      {kStart + "two" + kEnd + " " + kStart + "words" + kEnd, {{"two", true}, {" ", false}, {"words", true}}},
      {"no marks at all", {{"no marks at all", false}}},
      {"", {}},
      {kStart + kEnd + "x" + kStart + "\xC3\xA9t\xC3\xA9" + kEnd, {{"x", false}, {"\xC3\xA9t\xC3\xA9", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_snippet_runs(c.snippet), c.runs) << c.snippet;
}

TEST(SearchMatchExpression, QuotedPhrasesWithAPrefixLast) {
  const std::pair<std::string, std::string> cases[] = {
      {"plan", "\"plan\"*"},
      {"two words", "\"two\" \"words\"*"},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\"*"},
      {"  spaced\xE3\x80\x80out\t", "\"spaced\" \"out\"*"},  // U+3000 separates words too
      {"AND OR", "\"AND\" \"OR\"*"},
      {" \n ", ""},
  };
  for (const auto& [query, expression] : cases) EXPECT_EQ(search_match_expression(query), expression) << query;
}

TEST(FoldCase, AsciiAndFullUnicodeLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Projects/Inbox.md", "projects/inbox.md"},
      {"\xC3\x80" "B", "\xC3\xA0" "b"},        // ÀB
      {"\xC4\xB0", "i\xCC\x87"},               // İ lower-cases to i and a combining dot
      {"\xE2\x84\xAA" "elvin", "kelvin"},      // the Kelvin sign
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(fold_case(text), folded) << text;
}

std::vector<std::string> paths_of(const std::vector<PageRef>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.rel_path);
  return out;
}

TEST(Search, AQueryOfSpacesRunsNoStatement) {
  sqlite::Connection closed;  // any statement on it would fail
  auto results = run_search_sql(closed, " \t\xE3\x80\x80 ");
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(*results, SearchResults{});
}

TEST(Search, PagesMatchPathOrTitleInPathOrderAtMostTwenty) {
  IndexFixture f;
  f.write("Projects/Inbox.md", "- tasks\n");
  f.write("INBOX notes.md", "- other\n");
  f.write("Unrelated.md", "- inbox is a word here only\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto results = run_search_sql(f.conn, "inbox");
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(paths_of(results->pages), (std::vector<std::string>{"INBOX notes.md", "Projects/Inbox.md"}));
  EXPECT_EQ(results->pages[0].title, "INBOX notes");
  ASSERT_EQ(results->blocks.size(), 1u);
  EXPECT_EQ(results->blocks[0].rel_path, "Unrelated.md");

  IndexFixture many;
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    const std::string rel = "n" + std::to_string(100 + (i * 7) % 25) + " Plan.md";
    many.write(rel, "- x\n");
  }
  for (int i = 0; i < 20; ++i) expected.push_back("n" + std::to_string(100 + i) + " Plan.md");
  ASSERT_TRUE(rebuild(many.conn, many.root));
  auto capped = run_search_sql(many.conn, " PLAN ");
  ASSERT_TRUE(capped);
  EXPECT_EQ(paths_of(capped->pages), expected);
}

TEST(Search, PagesMatchEveryPlaceOfTheFoldedPathOrTitle) {
  IndexFixture f;
  for (const char* rel : {"aaab.md", "cab.md", "x/baba.md", "\xC3\x84rger.md"}) f.write(rel, "- x\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // Overlapping and repeated letters, a needle at either end or running past it, longer than any
  // path, and a folded letter of two bytes.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"aab", {"aaab.md"}},
      {"ab", {"aaab.md", "cab.md", "x/baba.md"}},
      {"bab", {"x/baba.md"}},
      {"abab", {}},
      {"a.md", {"x/baba.md"}},
      {"b.md", {"aaab.md", "cab.md"}},
      {"aaab.mdx", {}},
      {"x/b", {"x/baba.md"}},
      {"cab.md", {"cab.md"}},
      {"\xC3\xA4RGER", {"\xC3\x84rger.md"}},
      {"rger.md", {"\xC3\x84rger.md"}},
      {"aaaab", {}},
  };
  for (const auto& [query, expected] : cases) {
    auto results = run_search_sql(f.conn, query);
    ASSERT_TRUE(results) << query << ": " << results.error().message();
    EXPECT_EQ(paths_of(results->pages), expected) << query;
  }
}

TEST(Search, QuotesAreWordCharactersAndPageOnlyMatchesStand) {
  IndexFixture f;
  f.write("talk.md", "- say \"hi\" to them\n- say goodbye\n");
  f.write("zzqx.md", "- nothing to see\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));

  auto quoted = run_search_sql(f.conn, "say \"hi\"");
  ASSERT_TRUE(quoted) << quoted.error().message();
  ASSERT_EQ(quoted->blocks.size(), 1u);
  EXPECT_EQ(quoted->blocks[0].seq, 0);
  EXPECT_EQ(quoted->blocks[0].block_type, "bullet");
  EXPECT_EQ(quoted->blocks[0].snippet,
            (std::vector<SnippetRun>{{"say", true}, {" \"", false}, {"hi", true}, {"\" to them", false}}));

  auto page_only = run_search_sql(f.conn, "zzqx");
  ASSERT_TRUE(page_only);
  EXPECT_EQ(paths_of(page_only->pages), std::vector<std::string>{"zzqx.md"});
  EXPECT_TRUE(page_only->blocks.empty());
  EXPECT_FALSE(page_only->truncated);
}

TEST(Search, FiftyBlocksAnswerWholeAndFiftyOneAreCutBestFirst) {
  for (const int count : {50, 51}) {
    IndexFixture f;
    // One match a block; more filler words make a block rank lower.
    std::map<int, int> filler_of_seq;
    std::string text;
    for (int k = 0; k < count; ++k) {
      const int filler = (k * 7) % count;
      filler_of_seq[k] = filler;
      text += "- zebra";
      for (int w = 0; w < filler; ++w) text += " w" + std::to_string(w);
      text += "\n";
    }
    f.write("z.md", text);
    ASSERT_TRUE(rebuild(f.conn, f.root));
    auto results = run_search_sql(f.conn, "zebra");
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->blocks.size(), 50u) << count;
    EXPECT_EQ(results->truncated, count == 51);
    for (std::size_t i = 0; i < results->blocks.size(); ++i) {
      EXPECT_EQ(filler_of_seq.at(results->blocks[i].seq), static_cast<int>(i)) << count << " row " << i;
    }
  }
}

TEST(BlockPass, MatchesWhoseBlockOrPageRowIsGoneAreLeftOut) {
  IndexFixture f;
  f.write("a.md", "- zebra one\n");
  f.write("b.md", "- zebra two\n- zebra three\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  ASSERT_TRUE(f.conn.exec("PRAGMA foreign_keys = OFF; DELETE FROM pages WHERE rel_path = 'b.md'"));
  auto pass = run_block_pass(f.conn, "\"zebra\"*");
  ASSERT_TRUE(pass) << pass.error().message();
  ASSERT_EQ(pass->blocks.size(), 1u);
  EXPECT_EQ(pass->blocks[0].rel_path, "a.md");
  EXPECT_EQ(pass->blocks[0].snippet, (std::vector<SnippetRun>{{"zebra", true}, {" one", false}}));
}

TEST(BlockPass, RejectedExpressionIsNoHitsButOtherFailuresFail) {
  IndexFixture f;
  f.write("a.md", "- alpha beta\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto rejected = run_block_pass(f.conn, "\"alpha\"* AND");
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_TRUE(rejected->blocks.empty());
  EXPECT_FALSE(rejected->truncated);

  // A failure that is not the expression's must not read as "no blocks matched".
  ASSERT_TRUE(f.conn.exec("DROP TABLE blocks"));
  auto failed = run_search_sql(f.conn, "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(sqlite::primary_code_of(failed.error()), sqlite::kError) << failed.error().message();
}

TEST(Search, PageMatchesFollowEveryChangeOfThePages) {
  IndexFixture f;
  f.write("a.md", "- x\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  const auto pages_for = [&](sqlite::Connection& conn, std::string_view query) {
    auto results = run_search_sql(conn, query);
    EXPECT_TRUE(results) << results.error().message();
    return results ? paths_of(results->pages) : std::vector<std::string>{"<failed>"};
  };
  EXPECT_TRUE(pages_for(f.conn, "fresh").empty());
  ASSERT_TRUE(index_page(f.conn, "fresh.md", "- y\n"));
  EXPECT_EQ(pages_for(f.conn, "fresh"), std::vector<std::string>{"fresh.md"});
  ASSERT_TRUE(f.conn.exec("UPDATE pages SET title = 'FRESH too' WHERE rel_path = 'a.md'"));
  EXPECT_EQ(pages_for(f.conn, "fresh"), (std::vector<std::string>{"a.md", "fresh.md"}));
  ASSERT_TRUE(unindex_page(f.conn, "fresh.md"));
  EXPECT_EQ(pages_for(f.conn, "fresh"), std::vector<std::string>{"a.md"});

  // A write through another connection to the same file.
  auto other = open_cache_db(f.temp.path() / "data" / "cache.db");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(index_page(*other, "b/fresher.md", "- z\n"));
  EXPECT_EQ(pages_for(f.conn, "fresh"), (std::vector<std::string>{"a.md", "b/fresher.md"}));
  ASSERT_TRUE(rebuild(f.conn, f.root));
  EXPECT_TRUE(pages_for(f.conn, "fresh").empty());
}


// The folded keys of the page list, whatever outer white space or letters a title has, are the
// keys each title normalizes to, and the title counts are those of the rows.
TEST(PageKeys, FoldEveryTitleAsItNormalizes) {
  IndexFixture fx;
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"a.md", "Plan"},         {"b.md", " Plan "},  {"c.md", "\xC3\x89T\xC3\x89"}, {"d.md", "\t\xC3\x89t\xC3\xA9\n"},
      {"e.md", "\xC4\xB0stanbul "}, {"f.md", "plan"}, {"g.md", ""},                 {"h.md", "  "},
  };
  for (const auto& [path, title] : pages) {
    auto stmt = fx.conn.prepare("INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, 'h')");
    ASSERT_TRUE(stmt && stmt->bind(1, std::string_view(path)) && stmt->bind(2, std::string_view(title)) && stmt->run());
  }
  auto keys = page_keys(fx.conn);
  auto rows = list_pages_by_path(fx.conn);
  ASSERT_TRUE(keys && rows);
  ASSERT_EQ((*keys)->pages.size(), pages.size());
  for (const auto& key : (*keys)->pages) {
    EXPECT_EQ(key.title_key, markdown::normalize_page(key.row.title)) << key.row.rel_path;
    EXPECT_EQ(key.folded_title, unicode::to_lower_full(key.row.title)) << key.row.rel_path;
  }
  EXPECT_EQ((*keys)->title_counts, count_title_keys(*rows));
  EXPECT_EQ((*keys)->title_counts.at("plan"), 3u);
}

// Sixty generated notes over `words` (a seeded generator, so each run indexes the same rows): a
// heading, then `blocks` list blocks, every `task_every`th a task and every `long_every`th up to
// `long_words` words long, the others up to three.
struct NoteMix {
  std::vector<std::string> words;
  std::uint64_t seed;
  int blocks;
  int task_every;
  int long_every;
  std::uint64_t long_words;
  std::string name;
  std::string heading_tail;
};

void index_note_mix(IndexFixture& fx, const NoteMix& mix) {
  std::uint64_t seed = mix.seed;
  const auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  const auto word = [&] { return mix.words[next() % mix.words.size()]; };
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  for (int n = 0; n < 60; ++n) {
    std::string text = "# " + word() + mix.heading_tail + "\n";
    for (int b = 0; b < mix.blocks; ++b) {
      text += b % mix.task_every == 0 ? "- [ ] " : "- ";
      const auto count = 1 + next() % (b % mix.long_every == 0 ? mix.long_words : 3);
      for (std::uint64_t w = 0; w < count; ++w) text += word() + " ";
      text += "\n";
    }
    ASSERT_TRUE(index_page(fx.conn, mix.name + std::to_string(n) + ".md", text));
  }
  ASSERT_TRUE(fx.conn.exec("COMMIT"));
}

// 60 notes of few words, short and long blocks, words repeated at the start and the end of a
// block, hyphenated words that are phrases of two tokens, headings and tasks: many rows tie.
void index_tying_notes(IndexFixture& fx) {
  index_note_mix(fx, {{"wa", "wb", "wab", "wax", "we", "ab", "ac", "b", "bab", "wo", "wa-ab", "b-b"}, 1, 20, 5, 4, 14, "n", ""});
}

// The best rows found in one walk are the plain statement's, in its order and with its ranks to
// the last bit, however many are asked for; an expression of two phrases gets no answer.
TEST(BestRows, AreThoseTheBm25StatementRanksFirst) {
  IndexFixture fx;
  index_tying_notes(fx);
  ASSERT_TRUE(register_search_rank(fx.conn));
  std::size_t cut = 0;
  for (const char* expression : {"\"w\"*", "\"wa\"*", "\"b\"*", "\"ab\"*", "\"a\"*", "\"wa-ab\"*", "\"wab\"", "\"we\"*"}) {
    for (const std::int64_t keep : {52, 3, 1, 100000}) {
      SCOPED_TRACE(std::string(expression) + " keeping " + std::to_string(keep));
      // Read straight through SQLite: the ranks are compared as doubles.
      sqlite3_stmt* plain = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(fx.conn.handle(),
                                   "SELECT rowid, bm25(blocks_fts) FROM blocks_fts WHERE blocks_fts MATCH ?1 "
                                   "ORDER BY bm25(blocks_fts) LIMIT ?2",
                                   -1, &plain, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(plain, 1, expression, -1, SQLITE_STATIC);
      sqlite3_bind_int64(plain, 2, keep);
      std::vector<std::pair<std::int64_t, double>> expected;
      while (sqlite3_step(plain) == SQLITE_ROW) expected.emplace_back(sqlite3_column_int64(plain, 0), sqlite3_column_double(plain, 1));
      sqlite3_finalize(plain);
      auto best = fx.conn.prepare("SELECT tovel_best(blocks_fts, ?2) FROM blocks_fts WHERE blocks_fts MATCH ?1 LIMIT 1");
      ASSERT_TRUE(best && best->bind(1, std::string_view(expression)) && best->bind(2, keep));
      auto row = best->step();
      ASSERT_TRUE(row && *row);
      auto packed = best->column_blob_view_strict(0);
      ASSERT_TRUE(packed) << packed.error().message();
      std::vector<std::pair<std::int64_t, double>> got;
      for (const BestRow& r : unpack_best_rows(*packed)) got.emplace_back(r.rowid, r.rank);
      EXPECT_EQ(got, expected);
      auto count = fx.conn.prepare("SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?1");
      ASSERT_TRUE(count && count->bind(1, std::string_view(expression)) && count->step().value_or(false));
      EXPECT_EQ(best_rows_walked(*packed), count->column_int(0));
      cut += static_cast<std::size_t>(keep) == expected.size() ? 1 : 0;
    }
  }
  EXPECT_GE(cut, 20u);  // most asks end at the cut, where ties decide
  auto two = fx.conn.prepare("SELECT tovel_best(blocks_fts, 52) FROM blocks_fts WHERE blocks_fts MATCH '\"wa\" \"b\"*' LIMIT 1");
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->step().value_or(false));
  EXPECT_TRUE(two->column_is_null(0));
}

// Rows whose stored sizes take one, two and three bytes: each row's rank, for one phrase and for two,
// is bm25's to the last bit, and the best rows of one phrase are the plain statement's.
TEST(BestRows, RowsOfEveryStoredSizeRankAsBm25Does) {
  IndexFixture fx;
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  for (const int tokens : {1, 2, 126, 127, 128, 129, 300, 16383, 16384, 16385, 20000}) {
    std::string text = "q";
    for (int i = 1; i < tokens; ++i) text += i % 7 == 0 ? " q" : " f";
    ASSERT_TRUE(index_page(fx.conn, "len" + std::to_string(tokens) + ".md", text + "\n"));
  }
  ASSERT_TRUE(fx.conn.exec("COMMIT"));
  ASSERT_TRUE(register_search_rank(fx.conn));
  // Read straight through SQLite: the ranks are compared as doubles.
  const auto ranks = [&](const char* sql, const char* expression) {
    std::vector<std::pair<std::int64_t, double>> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(fx.conn.handle(), sql, -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, expression, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1));
    EXPECT_EQ(sqlite3_finalize(stmt), SQLITE_OK);
    return out;
  };
  for (const char* expression : {"\"q\"", "\"q\" \"f\"*"}) {
    SCOPED_TRACE(expression);
    const auto expected = ranks("SELECT rowid, bm25(blocks_fts) FROM blocks_fts WHERE blocks_fts MATCH ?1 ORDER BY rowid",
                                expression);
    EXPECT_GE(expected.size(), 10u);
    EXPECT_EQ(ranks("SELECT rowid, tovel_rank(blocks_fts, 0) FROM blocks_fts WHERE blocks_fts MATCH ?1 ORDER BY rowid",
                    expression),
              expected);
  }
  auto best = fx.conn.prepare("SELECT tovel_best(blocks_fts, 5) FROM blocks_fts WHERE blocks_fts MATCH '\"q\"' LIMIT 1");
  ASSERT_TRUE(best && best->step().value_or(false));
  auto packed = best->column_blob_view_strict(0);
  ASSERT_TRUE(packed);
  std::vector<std::pair<std::int64_t, double>> got;
  for (const BestRow& r : unpack_best_rows(*packed)) got.emplace_back(r.rowid, r.rank);
  EXPECT_EQ(got, ranks("SELECT rowid, bm25(blocks_fts) FROM blocks_fts WHERE blocks_fts MATCH ?1 "
                       "ORDER BY bm25(blocks_fts), rowid LIMIT 5",
                       "\"q\""));
}

// The block pass answers what the plain statement answers: every match ranked by bm25, its snippet
// taken, the best 51 kept, over notes built to tie often and to sit at the edge of the kept rows.
// The block pass as the plain statement answers it: every match joined, ranked by bm25 and cut.
BlockPass plain_block_pass(sqlite::Connection& conn, const std::string& expression) {
  auto stmt = conn.prepare(
      "SELECT p.rel_path, p.title, b.seq, b.block_type, "
      "snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
      "FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid JOIN pages p ON p.id = b.page_id "
      "WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts) LIMIT 51");
  EXPECT_TRUE(stmt && stmt->bind(1, std::string_view(expression)));
  BlockPass pass;
  while (stmt && stmt->step().value_or(false)) {
    pass.blocks.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::int32_t>(stmt->column_int(2)),
                           stmt->column_text(3), split_snippet_runs(stmt->column_text(4))});
  }
  pass.truncated = pass.blocks.size() > kSearchBlockLimit;
  if (pass.truncated) pass.blocks.resize(kSearchBlockLimit);
  return pass;
}

TEST(BlockPass, AnswersAsThePlainBm25StatementDoes) {
  IndexFixture fx;
  index_tying_notes(fx);
  const auto plain = [&](const std::string& expression) { return plain_block_pass(fx.conn, expression); };
  std::size_t cut = 0;
  for (const char* query : {"w", "wa", "b", "ab", "wab wa", "we w", "bab", "wa-ab", "b-b w", "wo b", "a", "zz"}) {
    const std::string expression = search_match_expression(query);
    const BlockPass expected = plain(expression);
    auto got = run_block_pass(fx.conn, expression);
    ASSERT_TRUE(got) << query << ": " << got.error().message();
    EXPECT_EQ(got->blocks, expected.blocks) << query;
    EXPECT_EQ(got->truncated, expected.truncated) << query;
    cut += expected.truncated ? 1 : 0;
  }
  EXPECT_GE(cut, 8u);  // most queries reach past the answer's limit, where the rank decides what is kept
}

// Words of many rows are ranked in ranges of rowids side by side, each range on a connection of its
// own: the answer is the one statement's for any number of ranges, over rows that tie often, across
// the edges of ranges too. Inside a write transaction, whose rows no other connection sees, nothing
// is split and the uncommitted rows are found.
TEST(BlockPass, RowsRankedInRangesSideBySideAreThoseOfOneStatement) {
  IndexFixture fx;
  index_tying_notes(fx);
  ASSERT_TRUE(fx.conn.exec("BEGIN") && refill_term_rows(fx.conn) && fx.conn.exec("COMMIT"));
  std::size_t ranges = 0;
  std::size_t cut = 0;
  // Last prefixes and a hyphenated phrase have no kept count: they are counted in the same ranges.
  for (const char* query : {"wa wab", "b wax", "we bab", "ab wab", "wo wax", "wa b wax", "wab", "bab", "wax", "wab wa",
                            "we b", "wa-ab wab", "wa-ab wo", "b-b w", "wa", "ab", "we"}) {
    const std::string expression = search_match_expression(query);
    const BlockPass plain = plain_block_pass(fx.conn, expression);
    cut += plain.truncated ? 1 : 0;
    for (const std::size_t parts : {1, 2, 3, 7, 64}) {
      ranges = 0;
      auto split = run_block_pass(fx.conn, expression, RankSplit{.parts = parts, .ranges_ranked = &ranges});
      ASSERT_TRUE(split) << query << " in " << parts << ": " << split.error().message();
      EXPECT_EQ(ranges, parts == 1 && !std::string_view(query).contains(' ') ? 0 : parts) << query;
      EXPECT_EQ(split->blocks, plain.blocks) << query << " in " << parts;
      EXPECT_EQ(split->truncated, plain.truncated) << query << " in " << parts;
    }
    // A phrase in fewer rows than asked for keeps the one statement.
    ranges = 0;
    ASSERT_TRUE(run_block_pass(fx.conn, expression, RankSplit{.parts = 4, .from_rows = 1 << 30, .ranges_ranked = &ranges}));
    EXPECT_LE(ranges, 1u) << query;
  }
  // So does a plain word too rare for its count to be kept, beside one of many rows.
  ASSERT_TRUE(index_page(fx.conn, "rare.md", "- wa zzq\n"));
  ranges = 0;
  auto rare = run_block_pass(fx.conn, search_match_expression("wa zzq"), RankSplit{.parts = 4, .ranges_ranked = &ranges});
  ASSERT_TRUE(rare) << rare.error().message();
  EXPECT_EQ(ranges, 1u);
  ASSERT_EQ(rare->blocks.size(), 1u);
  EXPECT_EQ(rare->blocks[0].rel_path, "rare.md");
  EXPECT_GE(cut, 6u);  // most reach past the answer's limit, where ranks and ties decide

  ASSERT_TRUE(fx.conn.exec("BEGIN IMMEDIATE"));
  std::string text;
  for (int b = 0; b < 60; ++b) text += "- wa wab\n";
  ASSERT_TRUE(index_page(fx.conn, "new.md", text));
  ranges = 0;
  auto inside = run_block_pass(fx.conn, search_match_expression("wa wab"), RankSplit{.parts = 4, .ranges_ranked = &ranges});
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(ranges, 1u);
  EXPECT_EQ(inside->blocks, plain_block_pass(fx.conn, search_match_expression("wa wab")).blocks);
  EXPECT_TRUE(std::ranges::any_of(inside->blocks, [](const BlockHit& hit) { return hit.rel_path == "new.md"; }));
  ASSERT_TRUE(fx.conn.exec("ROLLBACK"));
}

// The kept rows' snippets of a phrase of few rows come from one more walk over its rows, those of a
// phrase of many from a lookup each: either way they are the plain statement's, row for row.
TEST(BlockPass, SnippetsOfPhrasesOfFewAndOfManyRowsAreThePlainStatements) {
  IndexFixture fx;
  index_note_mix(fx, {{"wa", "wb", "wab", "wax", "we", "ab", "ac", "b", "bab", "wo", "wa-ab", "b-b"}, 3, 150, 5, 4, 14, "m", ""});
  std::size_t few = 0;
  std::size_t many = 0;
  for (const char* query : {"w", "wa", "b", "ab", "bab", "wo", "we", "ac", "wa-ab", "a"}) {
    const std::string expression = search_match_expression(query);
    auto count = fx.conn.prepare("SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?1");
    ASSERT_TRUE(count && count->bind(1, std::string_view(expression)) && count->step().value_or(false));
    const std::int64_t rows = count->column_int(0);
    if (rows > static_cast<std::int64_t>(kSearchBlockLimit)) ++(rows > kSnippetWalkRows ? many : few);
    const BlockPass expected = plain_block_pass(fx.conn, expression);
    auto got = run_block_pass(fx.conn, expression);
    ASSERT_TRUE(got) << query << ": " << got.error().message();
    EXPECT_EQ(got->blocks, expected.blocks) << query;
    EXPECT_EQ(got->truncated, expected.truncated) << query;
  }
  // Both ways are taken, each by queries whose answer is cut.
  EXPECT_GE(few, 3u);
  EXPECT_GE(many, 2u);
}

// Notes whose words share long prefixes, some starting just one word of the index: "zebu" is in the
// first texts only, so once every note is saved again it is a word of no row.
void index_prefix_notes(IndexFixture& fx) {
  const std::vector<std::string> words = {"planet", "plan", "plank", "zebra", "urea", "ab", "w", "zebra-plan", "Zebra", "x2y", "x2"};
  for (const bool first : {true, false}) index_note_mix(fx, {words, 5, 15, 4, 3, 12, "p", first ? " zebu" : ""});
}

// A last prefix that starts one word of the index is asked as that word; one that starts several
// or none, a short one, a word of other characters and every earlier word are left as they are.
// Either way the block pass answers what the plain statement answers for the query as typed.
TEST(BlockPass, APrefixOfOneWordIsAskedAsThatWord) {
  IndexFixture fx;
  index_prefix_notes(fx);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zeb", "\"zebra\""},              // "zebu" is in no row any more
      {"ZEBR", "\"zebra\""},             // the index holds words in lower case
      {"plane", "\"planet\""},
      {"urea", "\"urea\""},
      {"plan zeb", "\"plan\" \"zebra\""},
      {"x2y", "\"x2y\""},
      {"pla", "\"pla\"*"},               // plan, planet, plank
      {"plan", "\"plan\"*"},
      {"x2", "\"x2\"*"},                 // short: read from its own list
      {"zebra-pl", "\"zebra-pl\"*"},     // two tokens
      {"qqq", "\"qqq\"*"},               // no word
      {"zeb\"", "\"zeb\"\"\"*"},
      {"zebu", "\"zebu\"*"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\"*"},
  };
  std::size_t cut = 0;
  for (const auto& [query, asked] : cases) {
    const std::string expression = search_match_expression(query);
    auto narrowed = narrowed_match_expression(fx.conn, expression);
    ASSERT_TRUE(narrowed) << query << ": " << narrowed.error().message();
    EXPECT_EQ(*narrowed, asked) << query;

    auto stmt = fx.conn.prepare(
        "SELECT p.rel_path, p.title, b.seq, b.block_type, "
        "snippet(blocks_fts, 0, char(57344), char(57345), '\xE2\x80\xA6', 12) "
        "FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid JOIN pages p ON p.id = b.page_id "
        "WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts) LIMIT 51");
    ASSERT_TRUE(stmt && stmt->bind(1, std::string_view(expression)));
    std::vector<BlockHit> expected;
    while (stmt->step().value_or(false)) {
      expected.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::int32_t>(stmt->column_int(2)),
                          stmt->column_text(3), split_snippet_runs(stmt->column_text(4))});
    }
    const bool truncated = expected.size() > kSearchBlockLimit;
    if (truncated) expected.resize(kSearchBlockLimit);
    auto got = run_block_pass(fx.conn, expression);
    ASSERT_TRUE(got) << query << ": " << got.error().message();
    EXPECT_EQ(got->blocks, expected) << query;
    EXPECT_EQ(got->truncated, truncated) << query;
    cut += truncated ? 1 : 0;
  }
  EXPECT_GE(cut, 6u);  // most reach past the answer's limit, where ranks and ties decide
}

// A cache.db of the release before the full-text table gained its prefix lists, filled by a
// whole-vault load and then opened by this build: every search answers exactly as before the
// upgrade, again after a whole-vault load into the new table, and notes indexed one at a time
// after it are found by their short prefixes too.
TEST(Search, AnswersAlikeBeforeAndAfterTheFullTextPrefixes) {
  tovel::testing::TempDir temp{"tovel-derived"};
  const auto root = temp.path() / "vault";
  const auto path = temp.path() / "cache.db";
  const char* words[] = {"wa", "wb", "wab", "wax", "we", "ab", "ac", "b", "bab", "wo", "\xC3\xA9t\xC3\xA9", "etait"};
  std::uint64_t seed = 3;
  const auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  // Past the size from which a rebuild loads the full-text rows in bulk.
  for (int n = 0; n < 80; ++n) {
    std::string text = "# heading " + std::string(words[next() % 12]) + "\n";
    for (int b = 0; b < 12; ++b) {
      text += b % 3 == 0 ? "- [ ] " : "- ";
      for (std::uint64_t w = 0, count = 1 + next() % 6; w < count; ++w) text += std::string(words[next() % 12]) + " ";
      text += "\n";
    }
    testing::write_note(root, "n" + std::to_string(n) + ".md", text);
  }
  const std::vector<std::string> queries = {"w", "wa", "b", "ab", "e", "\xC3\xA9", "wab wa", "we w", "bab", "wo wax", "zz", "a b"};
  const auto answers = [&](sqlite::Connection& conn) {
    std::vector<SearchResults> out;
    for (const auto& q : queries) {
      auto r = run_search_sql(conn, q);
      EXPECT_TRUE(r) << q << ": " << r.error().message();
      out.push_back(r ? *r : SearchResults{});
    }
    return out;
  };

  std::vector<SearchResults> before;
  {
    const auto fresh_path = temp.path() / "fresh.db";
    auto fresh = open_cache_db(fresh_path);
    ASSERT_TRUE(fresh && rebuild(*fresh, root));
    auto earlier = testing::cache_db_of_release(path, 5);
    testing::copy_index_rows(earlier, fresh_path);
    before = answers(earlier);
  }
  std::size_t cut = 0;
  for (const auto& r : before) cut += r.truncated ? 1 : 0;
  EXPECT_GE(cut, 3u);  // the mix reaches past the answer's limit, where the order decides what is kept

  auto conn = open_cache_db(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(answers(*conn), before);
  ASSERT_TRUE(rebuild(*conn, root));
  EXPECT_EQ(answers(*conn), before);

  ASSERT_TRUE(index_page(*conn, "late.md", "- zzyzx once\n"));
  auto late = run_search_sql(*conn, "zz");
  ASSERT_TRUE(late);
  ASSERT_EQ(late->blocks.size(), 1u);
  EXPECT_EQ(late->blocks[0].rel_path, "late.md");

  // Saving new text over every note takes the old words out of the prefix lists as well.
  ASSERT_TRUE(conn->exec("BEGIN"));
  for (int n = 0; n < 80; ++n) ASSERT_TRUE(index_page(*conn, "n" + std::to_string(n) + ".md", "- qqq\n"));
  ASSERT_TRUE(conn->exec("COMMIT"));
  const auto matches = [&](std::string_view expression) {
    return testing::rows_of(*conn, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH '" + std::string(expression) + "'");
  };
  EXPECT_EQ(matches("w*"), (std::vector<testing::Row>{{"0"}}));
  EXPECT_EQ(matches("e*"), (std::vector<testing::Row>{{"0"}}));
  EXPECT_EQ(matches("q*"), (std::vector<testing::Row>{{"80"}}));
}

}  // namespace
}  // namespace tovel::derived
