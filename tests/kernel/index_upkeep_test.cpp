/*
 * Exercises the upkeep of the note index in a vault's cache.db: full reconcile, reindexing of
 * single paths, deletes and moves. Upkeep joins a data folder, a vault folder and a CacheDb over a
 * test index that can be told to fail. A typical test writes notes, reconciles to create the
 * database, arms a failure and then reads the page rows back. The reconcile must come first, since
 * a path reindex does not create the database.
 */
#include "kernel/store/index_upkeep.hpp"

#include <gtest/gtest.h>

#include "kernel/store/cache_db.hpp"
#include "kernel/store/store.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using store_testing::LogCapture;
using store_testing::TempDir;

// Also the name of the folder below the data root that holds this vault's cache.db.
constexpr std::string_view kVault = "0123456789abcdef";

// Member order matters: cache is built from data and index, so it has to come after them, and it
// is destroyed before the folders are. The index is shared, so tests can set its failure switches
// while the cache uses it.
struct Upkeep {
  TempDir data, vault;
  std::shared_ptr<store_testing::PagesIndex> index = std::make_shared<store_testing::PagesIndex>();
  CacheDb cache{data.path(), nullptr, index};
  fs::path db() const { return data.path() / kVault / "cache.db"; }
  // Paths of the indexed pages. An error is dropped and gives an empty list, which then fails the
  // caller's comparison.
  std::vector<std::string> pages() {
    std::vector<std::string> out;
    (void)cache.with_conn_recovering(kVault, vault.path(), [&](sqlite::Connection& conn) -> Result<void> {
      auto rows = list_pages_by_path(conn);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (auto& row : *rows) out.push_back(row.rel_path);
      return {};
    });
    return out;
  }
};

TEST(IndexUpkeep, LinkLabels) {
  // Titles are compared without regard to case or outer spaces. "Plan" and "plan" therefore clash
  // and fall back to the path without its ending, while "Idea" is unique and keeps its bare title.
  const std::vector<PageRow> rows = {{"Plan.md", "Plan"}, {"Work/plan.md", "plan"}, {"Notes/Idea.md", "Idea"},
                                     {" x.md", " x"}, {"y/x.md", "x"}};
  const auto counts = count_title_keys(rows);
  EXPECT_EQ(page_link_label(counts, rows[0]), "Plan");
  EXPECT_EQ(page_link_label(counts, rows[1]), "Work/plan");
  EXPECT_EQ(page_link_label(counts, rows[2]), "Idea");
  EXPECT_EQ(page_link_label(counts, rows[3]), " x");  // shares its key with "x": the path
  EXPECT_EQ(page_link_label(counts, rows[4]), "y/x");
  EXPECT_EQ(strip_md_ending(".md"), "");
  EXPECT_EQ(strip_md_ending("a.MD"), "a.MD");

  Upkeep u;
  store_testing::write_file(u.vault.path() / "Plan.md", "p");
  store_testing::write_file(u.vault.path() / "Work/plan.md", "q");
  ASSERT_TRUE(reconcile_index_in_cache_db(u.cache, kVault, u.vault.path()));
  EXPECT_EQ(*link_label_in_cache_db(u.cache, kVault, "Plan.md", u.vault.path()), "Plan");
  EXPECT_EQ(*link_label_in_cache_db(u.cache, kVault, "Work/plan.md", u.vault.path()), "Work/plan");
  // This note is not in the index, so its label is the path without the ending.
  EXPECT_EQ(*link_label_in_cache_db(u.cache, kVault, "a/b.md", u.vault.path()), "a/b");
}

TEST(IndexUpkeep, ReindexNeverCreatesACacheDbButReconcileDoes) {
  Upkeep u;
  store_testing::write_file(u.vault.path() / "a.md", "a");
  // Not valid UTF-8, so reconcile has to skip this note and report it while still indexing a.md.
  store_testing::write_file(u.vault.path() / "b.md", "\xff\xfe");
  // Having no database to update counts as success, and the next check makes sure none was made on
  // the way.
  EXPECT_TRUE(reindex_paths_in_cache_db(u.cache, kVault, u.vault.path(), ReindexScope::everything()));
  EXPECT_FALSE(fs::exists(u.db()));
  auto outcome = reconcile_index_in_cache_db(u.cache, kVault, u.vault.path());
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->reindexed.size(), 1u);
  EXPECT_EQ(outcome->reindexed[0].first, "a.md");
  EXPECT_EQ(outcome->skipped_non_utf8.size(), 1u);
  // Only with no paths succeeds even with a poisoned lock.
  u.cache.poison_for_tests();
  EXPECT_TRUE(reindex_paths_in_cache_db(u.cache, kVault, u.vault.path(), ReindexScope::only({})));
  // With a path to handle the call needs the lock, so the poisoning shows.
  EXPECT_FALSE(reindex_paths_in_cache_db(u.cache, kVault, u.vault.path(), ReindexScope::only({"a.md"})));
}

TEST(IndexUpkeep, CorruptCacheDbMetByAPathReindexIsRebuilt) {
  Upkeep u;
  store_testing::write_file(u.vault.path() / "a.md", "a");
  store_testing::write_file(u.vault.path() / "b.md", "b");
  ASSERT_TRUE(reconcile_index_in_cache_db(u.cache, kVault, u.vault.path()));
  // Another process rewrote the index wrongly; the rebuild will set it right.
  ASSERT_TRUE(u.cache.with_conn_recovering(kVault, u.vault.path(), [](sqlite::Connection& conn) {
    // With the table empty, a.md and b.md can return only through a full rebuild, since the
    // reindex below names just c.md.
    return conn.exec("DELETE FROM pages");
  }));
  // One corruption verdict for the next path reindex; the retry after the rebuild then goes
  // through.
  u.index->corrupt_path_reconciles = 1;
  store_testing::write_file(u.vault.path() / "c.md", "c");
  EXPECT_TRUE(reindex_paths_in_cache_db(u.cache, kVault, u.vault.path(), ReindexScope::only({"c.md"})));
  EXPECT_EQ(u.index->rebuilds, 1);
  EXPECT_EQ(u.pages(), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  // A second corruption verdict in the retried run is the answer.
  u.index->corrupt_path_reconciles = 2;
  // The first verdict leads to a rebuild and a retry, the second hits that retry and is returned.
  // The call does not keep rebuilding.
  auto r = reindex_paths_in_cache_db(u.cache, kVault, u.vault.path(), ReindexScope::only({"c.md"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_sqlite_corruption(r.error()));
}

TEST(IndexUpkeep, FolderDeleteStopsAtTheFailingNoteAndStillSucceeds) {
  LogCapture logs;
  Upkeep u;
  for (auto name : {"d/1.md", "d/2.md", "d/3.md", "d/4.md"}) store_testing::write_file(u.vault.path() / name, name);
  ASSERT_TRUE(reconcile_index_in_cache_db(u.cache, kVault, u.vault.path()));
  // Notes are handled in the given order: 1 and 2 leave the index, 3 fails, and 4 is not tried any
  // more, so 3 and 4 remain.
  u.index->failing_unindex.insert("d/3.md");
  forget_deleted_notes_in_cache_db(u.cache, kVault, u.vault.path(), {"d/1.md", "d/2.md", "d/3.md", "d/4.md"});
  EXPECT_EQ(u.pages(), (std::vector<std::string>{"d/3.md", "d/4.md"}));
  // One line for the whole batch, not one per remaining note.
  EXPECT_EQ(logs.count("index update after file mutation failed"), 1u);
}

TEST(IndexUpkeep, FolderMoveCarriesIndexAndViewState) {
  Upkeep u;
  store_testing::write_file(u.vault.path() / "old/a.md", "a");
  ASSERT_TRUE(reconcile_index_in_cache_db(u.cache, kVault, u.vault.path()));
  ASSERT_TRUE(u.cache.with_conn_recovering(kVault, u.vault.path(), [](sqlite::Connection& conn) {
    return conn.exec("INSERT INTO view_state VALUES ('old/a.md', 'k')");
  }));
  // Each move is paired with the text at the same position in the second list. The files are not
  // moved on disk here, so the page for new/a.md is built from the text passed in; old/b.md has no
  // text and gets no page.
  reindex_moved_notes_in_cache_db(u.cache, kVault, u.vault.path(), {{"old/a.md", "new/a.md"}, {"old/b.md", "new/b.md"}},
                                  {std::string("a"), std::nullopt});
  EXPECT_EQ(u.pages(), (std::vector<std::string>{"new/a.md"}));
  // Starts at -1 so that a query that never produced a row differs from a count of 0.
  std::int64_t moved = -1;
  ASSERT_TRUE(u.cache.with_conn_recovering(kVault, u.vault.path(), [&](sqlite::Connection& conn) -> Result<void> {
    auto s = conn.prepare("SELECT count(*) FROM view_state WHERE path = 'new/a.md'");
    if (s->step().value_or(false)) moved = s->column_int(0);
    return {};
  }));
  EXPECT_EQ(moved, 1);
}

}  // namespace
}  // namespace tovel
