// A whole-vault load builds its full-text index in several scratch indexes side by side and
// splices them into one: every match, rank, snippet and highlight must be what an index written
// row by row answers, before and after the saves that follow it.

#include <filesystem>
#include <string>
#include <vector>

#include "features/derived/full_text_load.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;
using testing::Row;
using testing::rows_of;

constexpr int kNotes = 700;

struct LoadReset {
  ~LoadReset() { set_full_text_load_for_tests(0, 0); }
};

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                              "iota", "kappa", "lambda", "mu", "café", "naïve", "über", "straße"};

std::string word(int n) { return kWords[static_cast<unsigned>(n) % (sizeof(kWords) / sizeof(kWords[0]))]; }

// Notes of different lengths that share words unevenly, so ranks depend on every row's length and
// on the whole index's counts.
std::string note_text(int i, int version) {
  std::string text = "# Note " + std::to_string(i) + "\n";
  const int blocks = 1 + (i * 7 + version) % 9;
  for (int b = 0; b < blocks; ++b) {
    text += "- ";
    for (int w = 0; w <= (i + b * 3) % 11; ++w) text += word(i * 5 + b * 3 + w * w + version) + " ";
    text += "w" + std::to_string((i * 13 + b) % 97) + " [[note " + std::to_string((i + b) % kNotes) + "]]\n";
  }
  return text;
}

std::string rel_of(int i) { return "f" + std::to_string(i % 9) + "/note " + std::to_string(i) + ".md"; }

const char* const kQueries[] = {"alpha", "cafe", "naive NOT beta", "\"gamma delta\"", "w1*", "s*", "a*",
                                "mu OR eta", "NEAR(theta iota, 3)", "uber", "note", "w42", "zeta AND lambda"};

// Every answer of every query, by page and block instead of row number, with its rank to the last digit.
std::vector<Row> answers(sqlite::Connection& conn) {
  std::vector<Row> out;
  for (const char* q : kQueries) {
    out.push_back(Row{std::string(q)});
    const std::string sql =
        "SELECT p.rel_path, b.seq, printf('%.17g', bm25(blocks_fts)), snippet(blocks_fts, 0, '[', ']', '…', 6), "
        "highlight(blocks_fts, 0, '<', '>') FROM blocks_fts JOIN blocks b ON b.id = blocks_fts.rowid "
        "JOIN pages p ON p.id = b.page_id WHERE blocks_fts MATCH '" +
        std::string(q) + "' ORDER BY rank, p.rel_path, b.seq";
    for (auto& row : rows_of(conn, sql, 5)) out.push_back(std::move(row));
  }
  return out;
}

bool checks(sqlite::Connection& conn) {
  return static_cast<bool>(conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

std::vector<std::string> scratch_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("fts-load") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Saves after the load, each in its own transaction (no sync: the file is a test's), so that
// the full-text index merges as after real saves.
void save_every_third(sqlite::Connection& conn) {
  ASSERT_TRUE(conn.exec("PRAGMA synchronous = OFF"));
  for (int i = 0; i < kNotes; i += 3) {
    auto tx = sqlite::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(index_page(conn, rel_of(i), note_text(i, 1)));
    ASSERT_TRUE(tx->commit());
  }
}

TEST(FullTextLoad, ShardedLoadsAnswerAsAnIndexWrittenRowByRow) {
  LoadReset reset;
  IndexFixture reference;
  {
    auto tx = sqlite::Transaction::begin(reference.conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(index_page(reference.conn, rel_of(i), note_text(i, 0)));
    ASSERT_TRUE(tx->commit());
  }
  const auto expected = answers(reference.conn);
  ASSERT_GT(expected.size(), static_cast<std::size_t>(4 * kNotes));

  // Saves after the load: texts changed, so rows are removed from the loaded segments and added beside them.
  save_every_third(reference.conn);
  const auto after_saves = answers(reference.conn);
  ASSERT_NE(after_saves, expected);

  struct Case {
    std::size_t shards;
    std::int64_t pending_bytes;  // small: each shard writes many segments and merges them at its end
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 64 * 1024}, Case{4, 16 * 1024}}) {
    SCOPED_TRACE(std::to_string(c.shards) + " shards");
    set_full_text_load_for_tests(c.shards, c.pending_bytes);
    IndexFixture f;
    for (int i = 0; i < kNotes; ++i) f.write(rel_of(i), note_text(i, 0));
    // Rows of an earlier use of the file: the load replaces them.
    ASSERT_TRUE(index_page(f.conn, "old.md", "- alpha stale words\n"));
    ASSERT_TRUE(rebuild(f.conn, f.root));
    EXPECT_TRUE(checks(f.conn));
    EXPECT_EQ(answers(f.conn), expected);
    EXPECT_EQ(scratch_files(f.temp.path() / "data"), std::vector<std::string>{});

    save_every_third(f.conn);
    EXPECT_TRUE(checks(f.conn));
    EXPECT_EQ(answers(f.conn), after_saves) << "after saves";
    // Every segment, spliced or a save's, merged into one.
    ASSERT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts) VALUES('optimize')"));
    EXPECT_TRUE(checks(f.conn));
    EXPECT_EQ(answers(f.conn), after_saves) << "merged";

    // A second load over a used index, with saves' segments beside the spliced ones.
    ASSERT_TRUE(rebuild(f.conn, f.root));
    EXPECT_TRUE(checks(f.conn));
    EXPECT_EQ(answers(f.conn), expected) << "loaded again";
  }
}

}  // namespace
}  // namespace tovel::derived
