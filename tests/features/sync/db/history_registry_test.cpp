/*
 * Checks how a page's stored id is read out of a vault's sync.db: before the file exists, once
 * rows are in it, and while the store is held closed. Both tests build a SyncDb over a temporary
 * root and share that one handle with the registry, so rows written through the handle are what
 * the registry reads. The second test also calls wait_for_release and read_past_hold directly, to
 * pin the waiting and the single retry.
 */
#include "features/sync/db/history_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

TEST(SyncDbPageRegistryTest, ReadsTheStoredPageIdWithoutCreatingAStore) {
  ::tovel::testing::TempDir root("tovel-syncdb-history");
  auto db = std::make_shared<SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
  sync::SyncDbPageRegistry registry(db);

  // This read has to come before the batch below, which creates the store. A missing store counts
  // as success with no id, not as an error.
  auto none = registry.page_id_at("v", "a.md");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "v" / "sync.db"));

  auto placed = sync::apply_register_batch(*db, "v", sync::RegisterProposal{"a.md", {}, 10, kActor, page_id(0x5A), false},
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(placed) << placed.error().message();
  // A two-byte id goes in behind the register's back: the lookup hands back the stored bytes as
  // they are, without checking for 16.
  exec_on(*db, "v", "INSERT INTO page_registry (path, page_id) VALUES ('short.md', x'0102')");
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"a.md", std::string(16, '\x5A')}, Case{"short.md", std::string("\x01\x02")},
                        Case{"b.md", std::nullopt}}) {
    auto found = registry.page_id_at("v", c.path);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.want) << c.path;
  }
}

// A store held closed while its folder moves is read once the move ends; a hold that outlasts the
// reader's patience still fails with the held error, and a wait on a store nobody holds returns at once.
TEST(SyncDbPageRegistryTest, AReadWaitsOutAStoreHeldForAMove) {
  ::tovel::testing::TempDir root("tovel-syncdb-history-held");
  auto db = std::make_shared<SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
  sync::SyncDbPageRegistry registry(db);
  auto placed = sync::apply_register_batch(*db, "v", sync::RegisterProposal{"a.md", {}, 10, kActor, page_id(0x5A), false},
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_TRUE(db->wait_for_release("v", std::chrono::milliseconds(0)));

  auto hold = db->hold_vault_store("v");
  auto nested = db->hold_vault_store("v");
  EXPECT_FALSE(db->wait_for_release("v", std::chrono::milliseconds(20)));
  nested.reset();
  EXPECT_FALSE(db->wait_for_release("v", std::chrono::milliseconds(20))) << "one hold still keeps it closed";
  // The main thread must leave hold alone until the join, since the mover resets it through a
  // reference.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hold.reset();
  });
  auto found = registry.page_id_at("v", "a.md");
  mover.join();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::string(16, '\x5A'));


  // Only the held error is read again, and only once.
  struct Case {
    AppError error;
    int calls;
  };
  // Nobody holds the store by now, so the wait ends at once and the second call's error is the one
  // returned.
  for (const Case& c : {Case{sync::sync_store_held_error(), 2}, Case{sync::sync_db_lock_poisoned(), 1}}) {
    int calls = 0;
    auto failed = sync::read_past_hold(*db, "v", [&]() -> Result<int> {
      ++calls;
      return std::unexpected(c.error);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error.message());
    EXPECT_EQ(calls, c.calls) << c.error.message();
  }
}

}  // namespace
}  // namespace tovel::sync_testing
