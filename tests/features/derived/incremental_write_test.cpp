// A note written again keeps the rows of its unchanged blocks; what it leaves must be what a
// write of the same text into an empty cache.db leaves, rows and answers alike.
#include <algorithm>
#include <random>
#include <sstream>

#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/references.hpp"
#include "features/derived/reply.hpp"
#include "features/derived/search.hpp"
#include "features/derived/task_rows.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::count_of;
using testing::IndexFixture;
using testing::Row;
using testing::rows_of;

// Everything a page leaves in the index, without the ids, which differ from file to file.
struct Dump {
  std::vector<Row> pages, blocks, links;
  friend bool operator==(const Dump&, const Dump&) = default;
};

Dump dump_rows(sqlite::Connection& conn) {
  return {
      rows_of(conn, "SELECT rel_path, title, content_hash FROM pages ORDER BY rel_path", 3),
      rows_of(conn,
              "SELECT p.rel_path, b.seq, depth, block_type, content, anchor_id, task_state, heading_level, "
              "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min, task_close_marks "
              "FROM blocks b JOIN pages p ON p.id = b.page_id ORDER BY p.rel_path, b.seq",
              15),
      rows_of(conn,
              "SELECT p.rel_path, b.seq, l.target, l.kind, l.display, l.anchor FROM links l "
              "JOIN blocks b ON b.id = l.source_block_id JOIN pages p ON p.id = b.page_id "
              "ORDER BY p.rel_path, b.seq, l.rowid",
              6),
  };
}

std::string date_text(const std::optional<dates::CivilDate>& d) { return d ? dates::format_iso_date(*d) : "-"; }

// The replies built on the index: searches (ranked, so ties show block order), references and the
// tasks the agenda and task list read.
std::string dump_answers(sqlite::Connection& conn) {
  std::ostringstream out;
  for (std::string_view query : {"alpha", "a", "same words", "task", "gamma delta", "ta"}) {
    auto found = run_search_sql(conn, query);
    EXPECT_TRUE(found) << query;
    if (found) out << query << ": " << search_results_json(*found).dump() << '\n';
  }
  for (std::string_view page : {"other.md", "note.md"}) {
    auto refs = page_references(conn, page);
    EXPECT_TRUE(refs) << page;
    if (refs) out << page << ": " << page_references_json(*refs).dump() << '\n';
  }
  auto keys = read_agenda_keys(conn);
  EXPECT_TRUE(keys);
  if (keys) {
    std::vector<const AgendaTaskKey*> shown;
    for (const auto& key : keys->rows) shown.push_back(&key);
    auto tasks = read_agenda_tasks(conn, *keys, shown);
    EXPECT_TRUE(tasks);
    if (tasks) {
      for (const auto& t : *tasks) {
        out << "agenda " << t.rel_path << ' ' << t.seq << ' ' << t.depth << ' ' << t.state.token() << ' ' << t.content
            << ' ' << date_text(t.scheduled) << ' ' << date_text(t.due) << ' ' << date_text(t.done) << ' '
            << t.rule.value_or("-") << ' ' << t.enclosing_task.value_or(99999) << '\n';
      }
    }
  }
  auto listed = read_task_rows(conn);
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& t : listed->rows) out << "list " << t.rel_path << ' ' << t.seq << ' ' << t.content << '\n';
  }
  return out.str();
}

// Blocks of the generated note, each its own text with a line break at the end; joined by blank
// lines, so each stays one block.
std::string random_block(std::mt19937& rng, int serial) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string word = "alpha" + std::to_string(serial);
  switch (pick(9)) {
    case 0: return "## Heading " + word + "\n";
    case 1: return "- [ ] task " + word + " [due:: 2027-01-" + std::to_string(10 + pick(18)) + "]\n  - [x] sub task\n";
    case 2: return "- [[Other]] and [[Other#^ref1]] " + word + "\n";
    case 3: return "- #tag" + std::to_string(pick(3)) + " gamma " + word + "\n";
    case 4: return "- same words\n";  // equal texts rank equally: the order of ties shows
    case 5: return "Paragraph " + word + " delta ^b" + std::to_string(serial) + "\n";
    case 6: return "- parent " + word + "\n  - child [[Note]]\n    - grandchild #deep\n";
    case 7: return "```\ncode [[Not a link]] " + word + "\n```\n";
    default: return "1. ordered " + word + " [scheduled:: 2027-02-0" + std::to_string(1 + pick(9)) + "]\n";
  }
}

std::string join(const std::vector<std::string>& blocks, bool front_matter) {
  std::string text = front_matter ? "---\ntags: [front]\n---\n\n" : "";
  for (const auto& b : blocks) text += b + "\n";
  return text;
}

constexpr std::string_view kOther =
    "# Other\n\n- a block ^ref1\n- [ ] other task [[Note]] #tag1\n- same words\n- alpha0 gamma\n";

TEST(IncrementalWrite, RandomEditsLeaveWhatAFreshWriteLeaves) {
  IndexFixture f;
  auto fresh = open_cache_db(f.temp.path() / "fresh" / "cache.db");
  ASSERT_TRUE(fresh);
  // Durability is no part of what is compared, and a sync per write would make the test slow.
  ASSERT_TRUE(f.conn.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY"));
  ASSERT_TRUE(fresh->exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY"));
  auto writer = PageWriter::prepare(f.conn);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->index_page("other.md", kOther));

  std::mt19937 rng(20261219);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int serial = 0;
  std::vector<std::string> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(random_block(rng, serial++));
  bool front_matter = false;

  for (int step = 0; step < 80; ++step) {
    const std::string before = join(blocks, front_matter);
    switch (step == 0 ? 9 : pick(8)) {
      case 0:
      case 1: blocks.insert(blocks.begin() + static_cast<long>(pick(blocks.size() + 1)), random_block(rng, serial++)); break;
      case 2:
        if (blocks.size() > 1) blocks.erase(blocks.begin() + static_cast<long>(pick(blocks.size())));
        break;
      case 3:
      case 4: blocks[pick(blocks.size())] = random_block(rng, serial++); break;
      case 5: {  // one character typed into a block
        std::string& b = blocks[pick(blocks.size())];
        b.insert(pick(b.size()), 1, 'z');
        break;
      }
      case 6: {  // a run of blocks replaced by a shorter or longer one
        const std::size_t at = pick(blocks.size());
        const std::size_t n = std::min(blocks.size() - at, 1 + pick(3));
        blocks.erase(blocks.begin() + static_cast<long>(at), blocks.begin() + static_cast<long>(at + n));
        for (std::size_t k = 0, m = pick(5); k < m; ++k) blocks.insert(blocks.begin() + static_cast<long>(at), random_block(rng, serial++));
        if (blocks.empty()) blocks.push_back(random_block(rng, serial++));
        break;
      }
      case 7: front_matter = !front_matter; break;
      default: break;  // the same text written again
    }
    const std::string text = join(blocks, front_matter);
    ASSERT_TRUE(writer->index_page("note.md", text)) << step;

    // Emptied, the second file is a new one as far as rows go: no AUTOINCREMENT, so ids start at 1.
    ASSERT_TRUE(fresh->exec("BEGIN; DELETE FROM links; DELETE FROM blocks; DELETE FROM pages; "
                            "INSERT INTO blocks_fts(blocks_fts) VALUES('delete-all'); COMMIT;"));
    ASSERT_TRUE(index_page(*fresh, "other.md", kOther));
    ASSERT_TRUE(index_page(*fresh, "note.md", text));
    ASSERT_EQ(count_of(*fresh, "SELECT min(id) FROM blocks"), 1);

    ASSERT_EQ(dump_rows(f.conn), dump_rows(*fresh)) << "step " << step << "\nbefore:\n" << before << "\nafter:\n" << text;
    ASSERT_EQ(dump_answers(f.conn), dump_answers(*fresh)) << "step " << step << "\nafter:\n" << text;
    ASSERT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)")) << step;
    // Ids rise with seq within each page, as a write into an empty file leaves them.
    ASSERT_EQ(count_of(f.conn, "SELECT count(*) FROM blocks a JOIN blocks b ON b.page_id = a.page_id "
                               "AND b.seq > a.seq AND b.id < a.id"),
              0)
        << step;
  }
}

// The point of the incremental write: a changed block is the only one whose row is written.
TEST(IncrementalWrite, OnlyTheChangedBlocksAreWrittenAgain) {
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<int> kept_seqs;  // the old seqs whose row ids survive, in order
  };
  const std::string a = "- one\n", b = "- two [[X]]\n", c = "- [ ] three\n", d = "- four #t\n", e = "- five\n";
  const std::string outline =
      "## A section\n\n- a parent with **bold** #tag\n  - a child [[link]]\n    - a grandchild `code`\n"
      "- [ ] a task \xE2\x8F\xB1 1h [due:: 2027-01-01]\n\n";
  const Case cases[] = {
      {"a block changed", a + b + c + d, a + "- two [[Y]]\n" + c + d, {0, 2, 3}},
      {"a block removed", a + b + c + d, a + c + d, {0, 2, 3}},
      {"a block added at the end", a + b + c, a + b + c + d, {0, 1, 2}},
      {"a block added in the middle", a + b + d, a + b + c + d, {0, 1}},
      {"two blocks become one", a + b + c + d + e, a + "- merged\n" + d + e, {0, 3, 4}},
      {"nothing changed", a + b + c, a + b + c, {0, 1, 2}},
      {"an outline with headings, tasks, links and tags", outline + outline, outline + "- x\n" + outline,
       {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& tc : cases) {
    IndexFixture f;
    ASSERT_TRUE(index_page(f.conn, "n.md", tc.before)) << tc.name;
    // Rows of another page after these: a full write would give the note ids above them.
    ASSERT_TRUE(index_page(f.conn, "z.md", "- later\n")) << tc.name;
    const auto ids_before = rows_of(f.conn, "SELECT b.id FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = 'n.md' ORDER BY b.seq");
    ASSERT_TRUE(index_page(f.conn, "n.md", tc.after)) << tc.name;
    const auto ids_after = rows_of(f.conn, "SELECT b.id FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = 'n.md' ORDER BY b.seq");
    std::vector<Row> expected_kept;
    for (int seq : tc.kept_seqs) expected_kept.push_back(ids_before.at(static_cast<std::size_t>(seq)));
    std::vector<Row> kept;
    for (const Row& id : ids_after) {
      if (std::find(ids_before.begin(), ids_before.end(), id) != ids_before.end() &&
          std::find(expected_kept.begin(), expected_kept.end(), id) != expected_kept.end()) {
        kept.push_back(id);
      }
    }
    EXPECT_EQ(kept, expected_kept) << tc.name;
    EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)")) << tc.name;
  }
}

}  // namespace
}  // namespace tovel::derived

namespace tovel::derived {
namespace {

// A save right after a rebuild (the first one after a vault opens) keeps the rows the rebuild
// wrote, as a save after a save does: the rebuild's rows are in the form the writer reads.
TEST(IncrementalWrite, RowsARebuildWroteAreKeptOnTheNextSave) {
  const std::string outline =
      "## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n"
      "    - a grandchild `code`\n- [ ] a task \xE2\x8F\xB1 1h [due:: 2027-01-01]\n\n";
  std::string note;
  for (int i = 0; i < 40; ++i) note += outline;
  // Few notes are written in place; many take the full-text load of a whole vault.
  for (int others : {0, 80}) {
    IndexFixture f;
    f.write("big.md", note);
    for (int i = 0; i < others; ++i) f.write("n" + std::to_string(i) + ".md", "- note " + std::to_string(i) + "\n");
    ASSERT_TRUE(rebuild(f.conn, f.root)) << others;
    const char* ids_sql = "SELECT b.id FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = 'big.md' ORDER BY b.seq";
    const auto before = rows_of(f.conn, ids_sql);
    std::string edited = note;
    edited.insert(note.size() / 2, "- typed\n\n");
    ASSERT_TRUE(index_page(f.conn, "big.md", edited)) << others;
    const auto after = rows_of(f.conn, ids_sql);
    ASSERT_GT(before.size(), 100u);
    // The head of the note keeps its ids.
    EXPECT_EQ(std::vector<Row>(after.begin(), after.begin() + 50), std::vector<Row>(before.begin(), before.begin() + 50))
        << others;
    EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)")) << others;
  }
}

}  // namespace
}  // namespace tovel::derived

namespace tovel::derived {
namespace {

// Stored rows not in the form the writer leaves them are never kept, even where their values
// would read as equal: the page is written whole, so it ends as a write into an empty file leaves it.
TEST(IncrementalWrite, RowsNotInTheWritersFormAreWrittenAgain) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"a depth stored as a blob", "UPDATE blocks SET depth = CAST(CAST(depth AS TEXT) AS BLOB) WHERE seq = 0"},
      {"a text stored as a blob", "UPDATE blocks SET content = CAST(content AS BLOB) WHERE seq = 0"},
      {"a link's display stored as a blob", "UPDATE links SET display = CAST(display AS BLOB)"},
      {"a gap in the seqs", "UPDATE blocks SET seq = seq + 10 WHERE seq >= 2"},
  };
  const std::string before = "- one [[X]]\n- two\n- three\n- four\n", after = "- one [[X]]\n- two\n- three changed\n- four\n";
  // The types are part of what is compared: a blob and a text of the same bytes print alike.
  const char* blocks_sql =
      "SELECT seq, typeof(depth), depth, typeof(content), content FROM blocks ORDER BY seq";
  const char* links_sql = "SELECT typeof(display), display, target FROM links ORDER BY target";
  IndexFixture fresh_file;
  ASSERT_TRUE(index_page(fresh_file.conn, "n.md", after));
  const auto fresh_blocks = rows_of(fresh_file.conn, blocks_sql, 5);
  const auto fresh_links = rows_of(fresh_file.conn, links_sql, 3);
  for (const Case& tc : cases) {
    IndexFixture f;
    ASSERT_TRUE(index_page(f.conn, "n.md", before)) << tc.name;
    ASSERT_TRUE(f.conn.exec(tc.damage)) << tc.name;
    ASSERT_TRUE(index_page(f.conn, "n.md", after)) << tc.name;
    EXPECT_EQ(rows_of(f.conn, blocks_sql, 5), fresh_blocks) << tc.name;
    EXPECT_EQ(rows_of(f.conn, links_sql, 3), fresh_links) << tc.name;
  }
}

}  // namespace
}  // namespace tovel::derived
