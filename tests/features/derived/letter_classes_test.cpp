#include "features/derived/search_letter_classes.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search.hpp"
#include "features/derived/search_rank.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::count_of;
using testing::IndexFixture;
using testing::rows_of;

// Block `b` of note `note`: every block holds "common" and a word of its own starting with "w",
// others "often" twice, "Third", "cat" three times or a number, so that rows of one letter differ in
// instances and length and many share both.
std::string note_text(int note, int blocks) {
  std::string text;
  for (int b = 0; b < blocks; ++b) {
    text += "- common w" + std::to_string(note) + "x" + std::to_string(b);
    if (b % 2 == 0) text += " often often";
    if (b % 3 == 0) text += " Third";
    if (b % 5 == 0) text += " cat cat cat";
    if (b % 7 == 0) text += " 42 Ötzi";
    text += "\n";
  }
  return text;
}

// The rows bm25 ranks best, ties in rowid order: what every path of the block pass answers.
std::vector<std::int64_t> bm25_best(sqlite::Connection& conn, const std::string& expression) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows_of(conn,
                                 "SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH '" + expression +
                                     "' ORDER BY bm25(blocks_fts), rowid LIMIT 52")) {
    out.push_back(std::stoll(*row[0]));
  }
  return out;
}

// The walk's answer (search_rank.hpp), nothing when it leaves the order to the statement.
std::optional<std::vector<std::int64_t>> walk_best(sqlite::Connection& conn, const std::string& expression) {
  EXPECT_TRUE(register_search_rank(conn));
  auto stmt = conn.prepare("SELECT tovel_best(blocks_fts, 52) FROM blocks_fts WHERE blocks_fts MATCH ?1 LIMIT 1");
  EXPECT_TRUE(stmt);
  if (!stmt || !stmt->bind(1, std::string_view(expression))) return std::nullopt;
  auto row = stmt->step();
  EXPECT_TRUE(row);
  if (!row || !*row) return std::vector<std::int64_t>{};
  if (stmt->column_is_null(0)) return std::nullopt;
  auto packed = stmt->column_blob_view_strict(0);
  EXPECT_TRUE(packed);
  std::vector<std::int64_t> out;
  if (packed) {
    for (const BestRow& best : unpack_best_rows(*packed)) out.push_back(best.rowid);
  }
  return out;
}

// One-letter queries, as typed: with words, without any, in capitals, a digit.
const std::vector<std::string> kLetters{"w", "c", "o", "T", "4", "z", "q", "O"};

// Compares the classes' answer for every letter with the walk's and bm25's; returns how many the
// classes answered.
int expect_classes_answer_as_the_walk(sqlite::Connection& conn, const std::string& step) {
  int answered = 0;
  for (const std::string& letter : kLetters) {
    const std::string expression = search_match_expression(letter);
    auto fast = letter_best_rows(conn, expression, kLetterClassRows);
    EXPECT_TRUE(fast) << step << ": " << letter;
    if (!fast || !*fast) continue;
    ++answered;
    const auto best = bm25_best(conn, expression);
    EXPECT_EQ((*fast)->rowids, best) << step << ": " << letter;
    EXPECT_EQ((*fast)->matches, testing::fts_hits(conn, expression)) << step << ": " << letter;
    if (const auto walked = walk_best(conn, expression)) {
      EXPECT_EQ((*fast)->rowids, *walked) << step << ": " << letter;
    }
  }
  return answered;
}

// The block pass of every letter, as the search command answers it.
std::vector<std::pair<std::vector<BlockHit>, bool>> letter_passes(sqlite::Connection& conn) {
  std::vector<std::pair<std::vector<BlockHit>, bool>> out;
  for (const std::string& letter : kLetters) {
    auto pass = run_block_pass(conn, search_match_expression(letter));
    EXPECT_TRUE(pass) << letter;
    if (pass) out.emplace_back(pass->blocks, pass->truncated);
  }
  return out;
}

TEST(LetterClasses, AnswerAsTheWalkThroughWritesDeletesReconcileAndRebuild) {
  // Fewer notes than the full-text bulk load starts at, and more.
  for (const int notes : {8, 80}) {
    IndexFixture f;
    const int blocks = notes == 8 ? 40 : 4;
    for (int n = 0; n < notes; ++n) f.write("n" + std::to_string(n) + ".md", note_text(n, blocks));
    auto built = rebuild(f.conn, f.root);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(count_of(f.conn, "SELECT filled FROM search_letter_fill"), 1);
    // Some class holds more rows than it keeps, so that rows past the kept ones are met.
    ASSERT_GT(count_of(f.conn, "SELECT max(rows) FROM search_letter_classes"), std::int64_t{kLetterClassRows});
    EXPECT_EQ(expect_classes_answer_as_the_walk(f.conn, "rebuild"), static_cast<int>(kLetters.size())) << notes;

    struct Step {
      const char* name;
      std::function<void()> run;
    };
    const Step steps[] = {
        {"a block changed in the middle",
         [&] {
           std::string text = note_text(1, blocks);
           text.replace(text.find("common", text.size() / 2), 6, "other wider");
           ASSERT_TRUE(index_page(f.conn, "n1.md", text));
         }},
        {"the first note's rows, the lowest of their classes, gone",
         [&] { ASSERT_TRUE(unindex_page(f.conn, "n0.md")); }},
        {"rows gained at the end", [&] { ASSERT_TRUE(index_page(f.conn, "n2.md", note_text(2, blocks + 6))); }},
        {"rows lost and shortened",
         [&] {
           std::string text = note_text(3, 2);
           text += "- w\n- cat\n";
           ASSERT_TRUE(index_page(f.conn, "n3.md", text));
         }},
        {"a letter appearing", [&] { ASSERT_TRUE(index_page(f.conn, "zoo.md", "- zebra zest\n- quiet zone zero\n")); }},
        {"the letter vanishing", [&] { ASSERT_TRUE(unindex_page(f.conn, "zoo.md")); }},
        {"a note forgotten with its view state", [&] { ASSERT_TRUE(delete_view_state_of(f.conn, "n5.md")); }},
        {"edited and deleted on disk, then reconciled",
         [&] {
           f.write("n7.md", note_text(7, blocks) + "- common often Third w\n");
           f.remove("n4.md");
           ASSERT_TRUE(reconcile_index(f.conn, f.root));
         }},
    };
    int answered = 0;
    for (const Step& step : steps) {
      step.run();
      ASSERT_EQ(count_of(f.conn, "SELECT filled FROM search_letter_fill"), 1) << step.name;
      answered += expect_classes_answer_as_the_walk(f.conn, step.name);
    }
    // Most queries are answered from the classes, not left to the walk.
    EXPECT_GT(answered, static_cast<int>(kLetters.size() * std::size(steps)) / 2) << notes;

    // The search's whole block pass, from the classes and from the walk alone.
    const auto with = letter_passes(f.conn);
    ASSERT_TRUE(f.conn.exec("UPDATE search_letter_fill SET filled = 0"));
    EXPECT_EQ(letter_passes(f.conn), with) << notes;
    auto again = rebuild(f.conn, f.root);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(expect_classes_answer_as_the_walk(f.conn, "rebuilt"), static_cast<int>(kLetters.size())) << notes;
  }
}

TEST(LetterClasses, AnUnfilledTableIsNotReadAndNotMoved) {
  IndexFixture f;
  for (int n = 0; n < 4; ++n) f.write("n" + std::to_string(n) + ".md", note_text(n, 10));
  ASSERT_TRUE(rebuild(f.conn, f.root));
  ASSERT_TRUE(clear_letter_classes(f.conn));
  ASSERT_TRUE(index_page(f.conn, "n9.md", "- wide wall\n"));
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM search_letter_classes"), 0);
  auto fast = letter_best_rows(f.conn, search_match_expression("w"), kLetterClassRows);
  ASSERT_TRUE(fast);
  EXPECT_FALSE(*fast);
  // Expressions other than one letter's prefix are never answered from the classes.
  ASSERT_TRUE(rebuild(f.conn, f.root));
  for (const std::string expression : {"\"w\"", "\"wa\"*", "\"w\"* \"c\"*", "\"-\"*"}) {
    auto other = letter_best_rows(f.conn, expression, kLetterClassRows);
    ASSERT_TRUE(other) << expression;
    EXPECT_FALSE(*other) << expression;
  }
}

}  // namespace
}  // namespace tovel::derived
