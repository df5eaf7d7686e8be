/*
 * Holds the table search_term_rows against the full-text index it counts: a held word's number
 * must equal the rows the index finds for that word. The tests build a folder of notes from
 * note_text, fill index and table with rebuild, change the index, and compare through
 * expect_exact_counts. The last two tests turn to the reader's side, asking that search gives the
 * same blocks with the table emptied and that phrase_row_counts gives numbers only for words it
 * can look up.
 */
#include "features/derived/search_term_rows.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search.hpp"
#include "kernel/store/cache_db.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::count_of;
using testing::fts_hits;
using testing::IndexFixture;
using testing::rows_of;

// A note of `blocks` blocks: every block holds "common", every other one "often" (twice, still one
// row), every third "Third" in capitals, and each its own word.
std::string note_text(int note, int blocks) {
  // note_text(1, 1) gives "- common w1x0 often often Third". The note number is part of the
  // block's own word, so that word is found in one block of one note and stays rare however many
  // notes there are.
  std::string text;
  for (int b = 0; b < blocks; ++b) {
    text += "- common w" + std::to_string(note) + "x" + std::to_string(b);
    if (b % 2 == 0) text += " often often";
    if (b % 3 == 0) text += " Third";
    text += "\n";
  }
  return text;
}

// Every count the table holds is the full-text index's own; the words the notes hold most are
// among them. Returns the number of words held.
std::int64_t expect_exact_counts(sqlite::Connection& conn, const std::vector<std::string>& frequent,
                                 const std::string& step) {
  // Only words the table holds are compared here, so a missing word passes this loop; the
  // `frequent` list below catches that.
  const auto rows = rows_of(conn, "SELECT term, rows FROM search_term_rows ORDER BY term", 2);
  for (const auto& row : rows) {
    // The quotes make the term a full-text string, so it is matched as a word and not read as
    // query syntax.
    EXPECT_EQ(std::stoll(*row[1]), fts_hits(conn, "\"" + *row[0] + "\"")) << step << ": " << *row[0];
  }
  for (const auto& word : frequent) {
    EXPECT_EQ(count_of(conn, "SELECT count(*) FROM search_term_rows WHERE term = '" + word + "'"), 1)
        << step << ": " << word;
  }
  return static_cast<std::int64_t>(rows.size());
}

// Each step works on the index the earlier ones left, so a count that drifts in one step also
// shows in those after it, until the rebuild.
TEST(TermRows, CountsStayExactThroughWritesDeletesRenamesReconcileAndRebuild) {
  // Fewer notes than the full-text bulk load starts at, and more.
  for (const int notes : {8, 80}) {
    IndexFixture f;
    // Both sizes give 240 blocks, 8 x 30 and 80 x 3, so "common" is in 240 rows either way, while
    // "often" is in 120 or 160 and "third" in 80.
    const int blocks = notes == 8 ? 30 : 3;
    for (int n = 0; n < notes; ++n) f.write("n" + std::to_string(n) + ".md", note_text(n, blocks));
    ASSERT_TRUE(rebuild(f.conn, f.root));
    const std::vector<std::string> frequent{"common", "often", "third"};
    // Exactly three words are held: the blocks' own words, such as w1x0, occur in one row each and
    // stay out.
    ASSERT_EQ(expect_exact_counts(f.conn, frequent, "rebuild"), 3) << notes;

    struct Step {
      const char* name;
      // Returns void because ASSERT_TRUE needs that; a failed assertion leaves the step only, and
      // the loop still compares the counts afterwards.
      std::function<void()> run;
    };
    const Step steps[] = {
        {"a block changed in the middle",
         [&] {
           std::string text = note_text(1, blocks);
           // The search starts at half the text, so the blocks before and after the changed one
           // stay the same, and "common" must lose one row while the block's other words keep
           // theirs.
           text.replace(text.find("common", text.size() / 2), 6, "other");
           ASSERT_TRUE(index_page(f.conn, "n1.md", text));
         }},
        {"blocks added at the end", [&] { ASSERT_TRUE(index_page(f.conn, "n2.md", note_text(2, blocks + 4))); }},
        {"blocks removed", [&] { ASSERT_TRUE(index_page(f.conn, "n3.md", note_text(3, 1))); }},
        {"a new note", [&] { ASSERT_TRUE(index_page(f.conn, "fresh.md", note_text(99, blocks) + "- often\n")); }},
        {"a note unindexed", [&] { ASSERT_TRUE(unindex_page(f.conn, "n4.md")); }},
        {"a note forgotten with its view state", [&] { ASSERT_TRUE(delete_view_state_of(f.conn, "n5.md")); }},
        {"renamed, edited and deleted on disk, then reconciled",
         [&] {
           // The steps before this gave index_page its text directly and left the files alone, so
           // reconciling also meets notes whose index differs from the disk, and fresh.md, which
           // has no file.
           std::filesystem::rename(f.root / "n6.md", f.root / "moved.md");
           f.write("n7.md", note_text(7, blocks) + "- common often Third\n");
           f.remove("n0.md");
           ASSERT_TRUE(reconcile_index(f.conn, f.root));
         }},
        {"rebuilt",
         [&] {
           auto r = rebuild(f.conn, f.root);
           ASSERT_TRUE(r) << r.error().message();
         }},
    };
    for (const Step& step : steps) {
      step.run();
      EXPECT_EQ(expect_exact_counts(f.conn, frequent, step.name), 3) << notes << ": " << step.name;
    }
  }
}

// The writer is prepared before the second fill and used after it, so whatever it knew of the held
// words is out of date by then.
TEST(TermRows, AWriterKeptAcrossAFillElsewhereMovesTheWordsFilledThere) {
  IndexFixture f;
  for (int n = 0; n < 8; ++n) f.write("n" + std::to_string(n) + ".md", note_text(n, 30));
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto writer = PageWriter::prepare(f.conn);
  ASSERT_TRUE(writer);
  // This text goes to the index only; n0.md on disk has no "later", so the rebuild below does not
  // find it there.
  ASSERT_TRUE(writer->index_page("n0.md", note_text(0, 30) + "- later\n"));
  ASSERT_EQ(count_of(f.conn, "SELECT count(*) FROM search_term_rows WHERE term = 'later'"), 0);
  // Another connection fills the table again, now with a word the writer has not seen held.
  std::string later;
  for (int b = 0; b < 70; ++b) later += "- later l" + std::to_string(b) + "\n";
  f.write("later.md", later);
  {
    // The second connection lives in its own scope and is closed before the writer goes on.
    auto other = open_cache_db(f.temp.path() / "data" / "cache.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(rebuild(*other, f.root));
  }
  // Two blocks with "later" join the 70 of later.md, so its count must move to 72; a writer still
  // going by the earlier set of words would leave it at 70.
  ASSERT_TRUE(writer->index_page("n1.md", note_text(1, 30) + "- later\n- later again\n"));
  ASSERT_TRUE(writer->unindex_page("n2.md"));
  expect_exact_counts(f.conn, {"common", "often", "third", "later"}, "after the fill elsewhere");
}

TEST(TermRows, SearchAnswersAlikeWithTheCountsAndWithout) {
  IndexFixture f;
  for (int n = 0; n < 80; ++n) {
    std::string text = note_text(n, 3);
    if (n % 5 == 0) text += "- common Third third\n";
    if (n % 7 == 0) text += "- often\n";
    f.write("n" + std::to_string(n) + ".md", text);
  }
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // Without held counts the first pass would run like the second, and the comparison would prove
  // nothing.
  ASSERT_GT(count_of(f.conn, "SELECT count(*) FROM search_term_rows"), 0);
  // Besides plain words these cover capitals, a word found in one block, an unfinished last word
  // ("oft" for "often") and a quote left open.
  const std::vector<std::string> queries{"common often", "often Third", "THIRD common often", "common w1x0",
                                         "common oft", "often \"third"};
  std::vector<std::vector<BlockHit>> with;
  for (const auto& q : queries) {
    auto pass = run_block_pass(f.conn, search_match_expression(q));
    ASSERT_TRUE(pass) << q;
    // Two empty answers would also be equal, so each query must find something.
    EXPECT_FALSE(pass->blocks.empty()) << q;
    with.push_back(pass->blocks);
  }
  ASSERT_TRUE(f.conn.exec("DELETE FROM search_term_rows"));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto pass = run_block_pass(f.conn, search_match_expression(queries[i]));
    ASSERT_TRUE(pass) << queries[i];
    EXPECT_EQ(pass->blocks, with[i]) << queries[i];
  }
}

// The expected text has one number per phrase, in order, with -1 where no count is given. It is
// empty when no phrase gets a count, as for "rare" with a prefix, or when the expression is not in
// the expected form, as with two spaces or an unclosed quote.
TEST(TermRows, PhraseCountsAreGivenOnlyForPlainWordsTheTableHolds) {
  IndexFixture f;
  // The numbers are put in by hand with no notes behind them, so 120 and 7 can only come from the
  // table.
  ASSERT_TRUE(f.conn.exec("INSERT INTO search_term_rows VALUES ('common', 120), ('often', 7)"));
  const struct {
    std::string expression;
    std::string counts;
  } cases[] = {
      {"\"common\" \"often\"", "120 7"},
      {"\"Common\" \"rare\" \"OFTEN\"", "120 -1 7"},
      {"\"common\" \"often\"*", "120 -1"},
      {"\"rare\" \"often\"*", ""},
      {"\"co\"\"mmon\" \"often\"", "-1 7"},
      {"\"common often\" \"often\"", "-1 7"},
      {"\"common\"  \"often\"", ""},
      {"\"common", ""},
  };
  for (const auto& c : cases) {
    auto counts = phrase_row_counts(f.conn, c.expression);
    ASSERT_TRUE(counts) << c.expression;
    EXPECT_EQ(phrase_counts_text(*counts), c.counts) << c.expression;
  }
}

}  // namespace
}  // namespace tovel::derived
