// The statements behind renames and retirement, on a store with pages at known paths.
#include <gtest/gtest.h>

#include "features/history/db/pages.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::history {
namespace {

using testing::HistoryFixture;
using testing::kStartSecs;
using testing::kVaultId;
using testing::query_int;
using testing::query_text;

constexpr HistoryPageId kA{0xaa};
constexpr HistoryPageId kB{0xbb};

// Works on the store under the database's own writer lock. conn() takes the lock on first use and
// keeps it in guard, so a test calls release() before it hands the HistoryDb to a function that
// has to reach the same store.
struct Renames : ::testing::Test, HistoryFixture {
  sqlite::Connection& conn() {
    auto s = slot();
    if (!guard) guard.emplace(db->lock_connection(*s, ConnectionRole::Writer));
    // The guard wraps an optional connection, and the store is opened into it just when that is
    // empty.
    if (!(*guard)->has_value()) **guard = std::move(*db->store_for_vault(*s));
    return ***guard;
  }
  void page(const HistoryPageId& id, std::string_view path) {
    auto stmt = conn().prepare("INSERT INTO history_pages (id, path) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt && stmt->bind_blob(1, bytes_of(id)) && stmt->bind(2, path) && stmt->run());
  }
  std::string path_of(const HistoryPageId& id) {
    // NULL columns read as '-', so "-|a.md|1234" is a page with no live path, retired from a.md at
    // 1234. The id literal is one byte, aa or bb, and 30 zero digits, which makes 16 bytes.
    return query_text(conn(), "SELECT COALESCE(path, '-') || '|' || COALESCE(retired_path, '-') || '|' || "
                              "COALESCE(retired_at_ms, '-') FROM history_pages WHERE id = x'" +
                                  std::string(id[0] == 0xaa ? "aa" : "bb") + std::string(30, '0') + "'");
  }
  void release() { guard.reset(); }
  std::optional<HistoryDb::Guard> guard;
};

TEST_F(Renames, RetireAndReviveChangeOnlyTheBinding) {
  page(kA, "a.md");
  auto retired = retire_history_page_path(conn(), "a.md", 1234);
  ASSERT_TRUE(retired);
  EXPECT_TRUE(*retired);
  EXPECT_EQ(path_of(kA), "-|a.md|1234");
  auto again = retire_history_page_path(conn(), "a.md", 5678);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "no live page at the path";
  ASSERT_TRUE(revive_history_page(conn(), kA, "b.md"));
  EXPECT_EQ(path_of(kA), "b.md|-|-");
}

TEST_F(Renames, RenameOutcomesAndWhatTheyLeave) {
  page(kA, "a.md");
  page(kB, "b.md");
  release();
  const auto now_ms = std::to_string(kStartSecs * 1000);
  EXPECT_EQ(rename_history_after_move(*db, kVaultId, "a.md", "c.md"), HistoryRenameOutcome::Moved);
  // kA sits at c.md by now and kB holds b.md. The refused move still retires kA under c.md, which
  // is why the next call finds no source there. Renaming b.md to itself answers Moved and leaves
  // kB as it was.
  EXPECT_EQ(rename_history_after_move(*db, kVaultId, "c.md", "b.md"), HistoryRenameOutcome::DestinationOccupied);
  EXPECT_EQ(rename_history_after_move(*db, kVaultId, "c.md", "d.md"), HistoryRenameOutcome::NoSource);
  EXPECT_EQ(rename_history_after_move(*db, kVaultId, "b.md", "b.md"), HistoryRenameOutcome::Moved);
  EXPECT_EQ(path_of(kA), "-|c.md|" + now_ms);
  EXPECT_EQ(path_of(kB), "b.md|-|-");
  // path_of took the lock again through conn(), so it has to be given back a second time.
  release();
  retire_history_page_after_delete(*db, kVaultId, "b.md");
  EXPECT_EQ(path_of(kB), "-|b.md|" + now_ms);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM history_pages WHERE path IS NOT NULL"), 0);
}

TEST_F(Renames, AFailedRenameIsLoggedAndAnsweredAsNoSource) {
  // A directory at that path cannot be opened as a database, which forces the failure.
  std::filesystem::create_directories(store_path());  // a folder where the store should be
  tovel::testing::LogCapture logs;
  EXPECT_EQ(rename_history_after_move(*db, kVaultId, "a.md", "b.md"), HistoryRenameOutcome::NoSource);
  EXPECT_EQ(logs.count("history rename after a file move failed"), 1u);
}

}  // namespace
}  // namespace tovel::history
