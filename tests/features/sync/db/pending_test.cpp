/*
 * Tests the queue of pages to purge, the wipe of a page's rows, and the small reads of cursor,
 * pending identity and adopted hash. Many rows are planted with raw SQL, which allows malformed
 * and extreme values, and are then read back through the sync functions or counted. Queueing,
 * wiping and clearing are separate steps: a wipe leaves the page in the queue until clear_purge
 * removes it.
 */
#include "features/sync/db/pending.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fault_vfs.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::IdentityRuling;
using sync::PendingIdentity;

// Each table named here or in kKept needs a row from fill_page, because the purge tests expect a
// count of exactly 1 wherever nothing was removed.
constexpr std::array<std::string_view, 8> kWiped{
    "sync_frames",  "sync_frontier", "sync_baselines",     "sync_reports",
    "sync_failures", "sync_declined", "sync_part_sessions", "sync_adoptions",
};
constexpr std::array<std::string_view, 5> kKept{
    "sync_gc", "sync_confirmed", "page_registry", "sync_pending_moves", "sync_republish",
};

class PendingTest : public RegistryTest {
 protected:
  // One row of `page` in every per-page table the wipe touches or keeps.
  void fill_page(const PageId& page) {
    // The page literal also supplies the registry path, through hex(), so pages filled in the same
    // test get different paths.
    const std::string p = blob_literal(page);
    exec_on(db_, vault_,
            "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + p + ", 1, 1, x'00');"
            "INSERT INTO sync_frontier (page, vv) VALUES (" + p + ", x'00');"
            "INSERT INTO sync_baselines (page, blob) VALUES (" + p + ", x'00');"
            "INSERT INTO sync_reports (page, last_acked) VALUES (" + p + ", x'00');"
            "INSERT INTO sync_failures (page, reason) VALUES (" + p + ", 'r');"
            "INSERT INTO sync_declined (page) VALUES (" + p + ");"
            "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext) VALUES (" + p +
                ", 'snapshot', 't', x'00', x'00', x'00');"
            "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (" + p + ", 5);"
            "INSERT INTO sync_gc (page, cut, floor, state) VALUES (" + p + ", x'00', x'00', x'00');"
            "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (" + p + ", 1, 1, x'00');"
            "INSERT INTO page_registry (path, page_id) VALUES (hex(" + p + "), " + p + ");"
            "INSERT INTO sync_pending_moves (page, from_path) VALUES (" + p + ", 'old.md');"
            "INSERT INTO sync_republish (page) VALUES (" + p + ");");
  }
  std::int64_t rows_of(std::string_view table, const PageId& page) {
    // The registry names its page column differently from the other tables.
    const std::string column = table == "page_registry" ? "page_id" : "page";
    return std::stoll(read("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = " + blob_literal(page)));
  }
  std::vector<PageId> purges(std::uint64_t limit) {
    auto listed = sync::pending_purges(db_, vault_, limit);
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<PageId>{};
  }
};

TEST_F(PendingTest, PurgesKeepTheirFirstPlaceAndTheLimit) {
  const PageId a = page_id(1), b = page_id(2);
  // Page a is queued a second time after b, yet the list stays a, b: a repeat neither adds an
  // entry nor moves the existing one to the end.
  for (const PageId& p : {a, b, a}) ASSERT_TRUE(sync::queue_purge(db_, vault_, p));
  EXPECT_EQ(purges(10), (std::vector<PageId>{a, b}));
  // SQLite integers are signed 64-bit, so this limit does not fit into one. It still has to mean
  // "all of them" and must not turn into an error or an empty list.
  EXPECT_EQ(purges(std::numeric_limits<std::uint64_t>::max()), (std::vector<PageId>{a, b}));
  EXPECT_EQ(purges(1), (std::vector<PageId>{a}));
  EXPECT_TRUE(purges(0).empty());
  ASSERT_TRUE(sync::clear_purge(db_, vault_, a));
  ASSERT_TRUE(sync::clear_purge(db_, vault_, page_id(9)));
  EXPECT_EQ(purges(10), (std::vector<PageId>{b}));
}

TEST_F(PendingTest, AShortStoredPurgeFailsTheWholeList) {
  ASSERT_TRUE(sync::queue_purge(db_, vault_, page_id(1)));
  // One byte short of a page id. The valid page queued before it is not returned either, since one
  // bad row fails the whole list.
  exec_on(db_, vault_, "INSERT INTO sync_pending_purges (page) VALUES (zeroblob(15))");
  auto listed = sync::pending_purges(db_, vault_, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST_F(PendingTest, APurgeWipesExactlyTheEightTablesOfThePage) {
  const PageId gone = page_id(1), other = page_id(2);
  fill_page(gone);
  fill_page(other);
  ASSERT_TRUE(sync::queue_purge(db_, vault_, gone));
  ASSERT_TRUE(sync::purge_page_state(db_, vault_, gone));
  for (std::string_view table : kWiped) {
    EXPECT_EQ(rows_of(table, gone), 0) << table;
    EXPECT_EQ(rows_of(table, other), 1) << table;
  }
  for (std::string_view table : kKept) EXPECT_EQ(rows_of(table, gone), 1) << table;
  // The wipe leaves the queue entry in place, so a purge still has to be cleared separately
  // afterwards.
  EXPECT_EQ(purges(10), (std::vector<PageId>{gone}));
  // A page with no rows is no error.
  ASSERT_TRUE(sync::purge_page_state(db_, vault_, page_id(3)));
}

TEST_F(PendingTest, APurgeThatFailsAnywhereRemovesNothing) {
  const PageId gone = page_id(1);
  fill_page(gone);
  for (auto action : {testing::FaultAction::IoError, testing::FaultAction::DiskFull}) {
    testing::FaultVfs::arm(action, 1);
    auto purged = sync::purge_page_state(db_, vault_, gone);
    // The fired flag is read before reset, and reset comes before the rows are counted so that
    // those reads do not run with the fault armed. Asserting the flag keeps the test from passing
    // when no fault occurred. The second action needs no refill, because the first must have
    // removed nothing.
    const bool fired = testing::FaultVfs::fired();
    testing::FaultVfs::reset();
    ASSERT_TRUE(fired);
    ASSERT_FALSE(purged);
    for (std::string_view table : kWiped) EXPECT_EQ(rows_of(table, gone), 1) << table;
  }
}

TEST_F(PendingTest, TheRegistryCursorReadsZeroWithoutARowAndEveryBitOtherwise) {
  auto none = sync::registry_cursor(db_, vault_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // The cursor is stored as a signed integer and read back as the same 64 bits unsigned, so -2
  // becomes 2^64 - 2, one below the maximum.
  exec_on(db_, vault_, "INSERT INTO sync_cursor (id, through) VALUES (0, -2)");
  auto set = sync::registry_cursor(db_, vault_);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST_F(PendingTest, ClearingAPendingMoveRemovesOnlyThatPage) {
  exec_on(db_, vault_,
          "INSERT INTO sync_pending_moves (page, from_path) VALUES (" + blob_literal(page_id(1)) + ", 'a.md'), (" +
              blob_literal(page_id(2)) + ", 'b.md')");
  ASSERT_TRUE(sync::clear_pending_move(db_, vault_, page_id(1)));
  ASSERT_TRUE(sync::clear_pending_move(db_, vault_, page_id(9)));
  // Joining every remaining path gives "b.md" only if page 1 is gone, page 2 was left alone and
  // clearing the unknown page 9 changed nothing.
  EXPECT_EQ(read("SELECT group_concat(from_path) FROM sync_pending_moves"), "b.md");
}

TEST_F(PendingTest, IdentityRulingsReadOnlyTheirExactLabels) {
  struct Case {
    std::string ruled;  // SQL literal
    std::optional<IdentityRuling> want;
  };
  // A label that is not recognised, even one that differs only in case, reads as a question
  // without a ruling, not as an error. The page id is still returned.
  const Case cases[] = {
      {"NULL", std::nullopt},
      {"'same'", IdentityRuling::Same},
      {"'new'", IdentityRuling::New},
      {"'delete'", IdentityRuling::Delete},
      {"'Same'", std::nullopt},
      {"'maybe'", std::nullopt},
  };
  for (const Case& c : cases) {
    exec_on(db_, vault_,
            "DELETE FROM sync_pending_identity; INSERT INTO sync_pending_identity (path, page, ruled) VALUES ('a.md', " +
                blob_literal(page_id(4)) + ", " + c.ruled + ")");
    auto question = sync::pending_identity(db_, vault_, "a.md");
    ASSERT_TRUE(question) << c.ruled << ": " << question.error().message();
    EXPECT_EQ(*question, (std::optional<PendingIdentity>(PendingIdentity{page_id(4), c.want}))) << c.ruled;
  }
  auto absent = sync::pending_identity(db_, vault_, "b.md");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(PendingTest, MalformedIdentityRowsFailTheRead) {
  // Unlike an unknown label, a value of the wrong shape fails the read: a 15-byte page, a ruling
  // stored as a blob, a ruling that is not valid UTF-8, and a page stored as text.
  for (const std::string values : {"zeroblob(15), 'same'", "zeroblob(16), x'73616d65'", "zeroblob(16), CAST(x'ff' AS TEXT)",
                                   "'text page', NULL"}) {
    exec_on(db_, vault_,
            "DELETE FROM sync_pending_identity; INSERT INTO sync_pending_identity (path, page, ruled) VALUES ('a.md', " +
                values + ")");
    auto question = sync::pending_identity(db_, vault_, "a.md");
    EXPECT_FALSE(question) << values;
  }
}

TEST_F(PendingTest, AdoptedHashesReadBackEveryBit) {
  exec_on(db_, vault_,
          "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (" + blob_literal(page_id(1)) + ", -1), (" +
              blob_literal(page_id(2)) + ", 42)");
  struct Case {
    PageId page;
    std::optional<std::uint64_t> want;
  };
  // Hashes use all 64 bits but are stored signed, so -1 reads back as the largest unsigned value
  // while 42 is unchanged. A page without a row gives a successful read with no value.
  for (const Case& c : {Case{page_id(1), std::numeric_limits<std::uint64_t>::max()}, Case{page_id(2), 42},
                        Case{page_id(3), std::nullopt}}) {
    auto hash = sync::adopted_hash(db_, vault_, c.page);
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, c.want);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
