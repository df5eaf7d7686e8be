// Birth bytes read from history stores filled through the note-file operations: which revision
// counts as a page's birth, what each history answer makes of the page's seed, and the one-row
// query the lookup runs.
#include <gtest/gtest.h>

#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/drive/page/birth.hpp"
#include "features/sync/drive/run/ingest_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;

// Each of these three texts holds "seeds from its current bytes" or "seeding from its current
// bytes"; the table below counts both phrases together to show that a case gave none of the
// warnings.
constexpr std::string_view kNoBirth =
    "the revision store holds no birth for this page: it seeds from its current bytes, so a peer holding the same "
    "file will surface an adopt decision";
constexpr std::string_view kNoStore =
    "no revision store on this round: the page seeds from its current bytes, so a peer holding the same file will "
    "surface an adopt decision";
constexpr std::string_view kUnreadable =
    "the revision store could not be read for this page's birth bytes; seeding from its current bytes";

// Works on the store's file through a connection of its own, beside the history object. It opens
// read-write without create, so the store must already exist; a failed ASSERT here ends this
// helper and not the calling test.
void exec_history(Device& d, std::string_view sql) {
  auto conn = sqlite::Connection::open(d.data_root / std::string(kLocal) / "history.db", sqlite::kOpenReadWrite);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec(sql));
}

// Restores the page for actor 7. The callers have stored no baseline for it yet, so the state is
// blank and can still take a seed; d.mapping(page) tells afterwards whether one was stored.
PageState fresh_state(Device& d, const PageId& page) {
  auto state = restore_page_state(d.sync, kLocal, ingest_test::synced_vault(), page, 7, d.context->generation_key);
  if (!state) throw std::runtime_error(state.error().message());
  return std::move(*state);
}

// Every case ends with the same bytes in notes/x.md and differs in the history behind them. Each
// goes through three steps: the bare lookup, the seeding of a page, and the comparison with the
// current bytes.
TEST(BirthBytes, EachHistoryOfANoteGivesItsSeed) {
  struct Case {
    std::string name;
    std::function<void(Device&)> write;  // leaves notes/x.md as "# Plan\n\n- milk\n"
    BirthLookup lookup;
    std::string warning;      // empty: no warning
    std::string seed;         // the stored baseline's seed text; empty: none stored
  };
  const std::string current = "# Plan\n\n- milk\n";
  const std::vector<Case> cases = {
      {"created, then saved before the first sync",
       [&](Device& d) {
         // The birth is the text of the first revision, not of the latest: the page seeds from the
         // heading alone, without the milk line.
         d.create("notes/x.md", "# Plan\n");
         d.save("notes/x.md", current);
       },
       BirthLookup::found("# Plan\n"), "", "# Plan\n"},
      {"created as it is now",
       [&](Device& d) { d.create("notes/x.md", current); },
       BirthLookup::found(current), "", ""},
      {"first own revision is a save",
       [&](Device& d) {
         std::filesystem::create_directories(d.folder / "notes");
         // The revision kind is what counts: a first revision of kind save is no birth although it
         // recorded a text, so the lookup says absent.
         auto saved = files::save_document_locked(d.files, kLocal, "notes/x.md", "# Plan\n",
                                                  files::hash_hex(fnv1a64("")), "save", std::nullopt,
                                                  files::WriteMode::Unchecked);
         ASSERT_TRUE(saved) << saved.error().message();
         d.save("notes/x.md", current);
       },
       BirthLookup::absent(), std::string(kNoBirth), ""},
      {"first own revision is an adoption",
       [&](Device& d) {
         // The file is laid down without a history record, so the adoption is the first revision;
         // MustExist needs a file already there.
         d.put("notes/x.md", "");
         auto saved = files::save_document_locked(d.files, kLocal, "notes/x.md", current,
                                                  files::hash_hex(fnv1a64("")), "adopted", std::nullopt,
                                                  files::WriteMode::MustExist);
         ASSERT_TRUE(saved) << saved.error().message();
       },
       BirthLookup::adopted(), "", ""},
      {"the birth body was pruned",
       [&](Device& d) {
         d.create("notes/x.md", "# Plan\n");
         d.save("notes/x.md", current);
         // Removes the body but leaves the row of the created revision, so the lookup meets a
         // birth with nothing to read and answers absent.
         exec_history(d, "DELETE FROM history_content WHERE utf8 IS NOT NULL AND hash IN "
                         "(SELECT content FROM history_records WHERE revision_kind = 'created')");
       },
       BirthLookup::absent(), std::string(kNoBirth), ""},
      {"no note was ever recorded",
       [&](Device& d) {
         // Creating another note makes the store exist, so absent here comes from a search and not
         // from a store that was never made.
         d.create("notes/other.md", "other");
         d.put("notes/x.md", current);
       },
       BirthLookup::absent(), std::string(kNoBirth), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    c.write(d);
    ASSERT_EQ(d.read("notes/x.md"), current);
    auto lookup = read_own_birth_revision(*d.history, kLocal, "notes/x.md");
    ASSERT_TRUE(lookup) << lookup.error().message();
    EXPECT_EQ(*lookup, c.lookup);

    const PageId page = d.page_for("notes/x.md");
    PageState state = fresh_state(d, page);
    testing::LogCapture logs;
    ASSERT_TRUE(seed_page_birth_bytes(d.history.get(), d.sync, state, kLocal, "notes/x.md", current));
    if (c.warning.empty()) {
      EXPECT_EQ(logs.count("seeding from its current bytes") + logs.count("seeds from its current bytes"), 0u);
    } else {
      EXPECT_EQ(logs.count(c.warning), 1u) << logs.text();
    }
    // No seed is stored when the birth equals the current bytes or when no birth is known; of the
    // six cases, the first alone stores one.
    if (c.seed.empty()) {
      EXPECT_FALSE(d.mapping(page)) << "the commit seeds from the current bytes itself";
    } else {
      EXPECT_EQ(d.seed_text(page), c.seed);
    }
    EXPECT_EQ(birth_bytes_equal(d.history.get(), kLocal, "notes/x.md", current), c.lookup == BirthLookup::found(current));
  }
}

TEST(BirthBytes, ComparesBytesExactly) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  EXPECT_TRUE(birth_bytes_equal(d.history.get(), kLocal, "notes/x.md", "# Plan\n"));
  EXPECT_FALSE(birth_bytes_equal(d.history.get(), kLocal, "notes/x.md", "# Plan"));
  EXPECT_FALSE(birth_bytes_equal(d.history.get(), kLocal, "notes/x.md", "# Plan\r\n"));
  EXPECT_FALSE(birth_bytes_equal(nullptr, kLocal, "notes/x.md", "# Plan\n"));

  // A birth that differs from the file only by its trailing newline is a different start.
  d.save("notes/x.md", "# Plan");
  const PageId page = d.page_for("notes/x.md");
  PageState state = fresh_state(d, page);
  ASSERT_TRUE(seed_page_birth_bytes(d.history.get(), d.sync, state, kLocal, "notes/x.md", "# Plan"));
  EXPECT_EQ(d.seed_text(page), "# Plan\n");
}

// A null store and an unreadable one both let the seeding succeed, each with its own warning and
// no baseline stored. A store that was never made is no error either: the lookup answers absent
// and does not create the file.
TEST(BirthBytes, AMissingOrUnreadableStoreSeedsFromTheCurrentBytes) {
  {
    Device d;
    const PageId page = d.page_for("notes/x.md");
    PageState state = fresh_state(d, page);
    testing::LogCapture logs;
    ASSERT_TRUE(seed_page_birth_bytes(nullptr, d.sync, state, kLocal, "notes/x.md", "# Plan\n"));
    EXPECT_EQ(logs.count(kNoStore), 1u) << logs.text();
    EXPECT_FALSE(d.mapping(page));
  }
  {
    Device d;
    // A folder where the store's file belongs: the store cannot be opened.
    std::filesystem::create_directories(d.data_root / std::string(kLocal) / "history.db");
    EXPECT_FALSE(read_own_birth_revision(*d.history, kLocal, "notes/x.md"));
    const PageId page = d.page_for("notes/x.md");
    PageState state = fresh_state(d, page);
    testing::LogCapture logs;
    ASSERT_TRUE(seed_page_birth_bytes(d.history.get(), d.sync, state, kLocal, "notes/x.md", "# Plan\n"));
    EXPECT_EQ(logs.count(kUnreadable), 1u) << logs.text();
    EXPECT_FALSE(d.mapping(page));
    EXPECT_FALSE(birth_bytes_equal(d.history.get(), kLocal, "notes/x.md", "# Plan\n"));
    // The comparison warns in its own words, apart from the seeding's kUnreadable counted above,
    // and answers false when it cannot read.
    EXPECT_EQ(logs.count("the adopted heritage raises the usual decision"), 1u);
  }
  {
    // A vault whose store was never made has no birth for anything.
    Device d;
    auto lookup = read_own_birth_revision(*d.history, kLocal, "notes/x.md");
    ASSERT_TRUE(lookup);
    EXPECT_EQ(*lookup, BirthLookup::absent());
    EXPECT_FALSE(std::filesystem::exists(d.data_root / std::string(kLocal) / "history.db"));
  }
}

TEST(BirthBytes, TheLookupLeavesTheStoreAsItWas) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  // In SQLite total_changes counts the rows changed over a connection since it was opened, so
  // equal figures before and after show that no row was written through the reader. The inner
  // scope hands the reader back before the lookup runs.
  std::int64_t before = 0;
  {
    auto hold = history::hold_history_reader(*d.history, kLocal);
    ASSERT_TRUE(hold && hold->conn());
    before = hold->conn()->total_changes();
  }
  auto lookup = read_own_birth_revision(*d.history, kLocal, "notes/x.md");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(*lookup, BirthLookup::found("# Plan\n"));
  auto hold = history::hold_history_reader(*d.history, kLocal);
  ASSERT_TRUE(hold && hold->conn());
  EXPECT_EQ(hold->conn()->total_changes(), before);
  EXPECT_FALSE(hold->conn()->in_transaction());
}

TEST(HistoryRowByPage, MapsTheFirstRowOrSaysWhyNot) {
  Device d;
  d.create("notes/x.md", "# Plan\n");
  auto hold = history::hold_history_reader(*d.history, kLocal);
  ASSERT_TRUE(hold && hold->conn());
  sqlite::Connection& conn = *hold->conn();
  auto page = history::live_page_at(conn, "notes/x.md");
  ASSERT_TRUE(page && *page);
  // The columns and the FROM part are the history store's own, so the row has the shape the
  // mapping reads. The FROM part must end in white space, as WHERE is joined straight on.
  const std::string select = "SELECT " + std::string(history::kHistoryRecordColumns) +
                             std::string(history::kHistoryRecordFrom) + "WHERE r.page = ?1";

  auto one = conn.prepare(select);
  ASSERT_TRUE(one);
  auto row = query_history_row_by_page(*one, **page);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->revision_kind, "created");
  EXPECT_EQ(row->path, "notes/x.md");

  history::HistoryPageId other{};
  other.fill(0xee);
  auto none = conn.prepare(select);
  ASSERT_TRUE(none);
  auto missing = query_history_row_by_page(*none, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), sqlite::no_rows_failure().message());

  auto two = conn.prepare(select + " AND r.seq > ?2");
  ASSERT_TRUE(two);
  // The page fills ?1 and nothing fills ?2. SQLite reads an unbound parameter as NULL, so the seq
  // condition would match no row and look like a missing page; the count check, 1 given for 2,
  // reports the real cause.
  auto refused = query_history_row_by_page(*two, **page);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), sqlite::invalid_parameter_count_failure(1, 2).message());
}

}  // namespace
}  // namespace tovel::sync
