#include "features/sync/db/history_registry.hpp"

#include <gtest/gtest.h>

#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

TEST(SyncDbPageRegistryTest, ReadsTheStoredPageIdWithoutCreatingAStore) {
  ::tovel::testing::TempDir root("tovel-syncdb-history");
  auto db = std::make_shared<SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
  sync::SyncDbPageRegistry registry(db);

  auto none = registry.page_id_at("v", "a.md");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "v" / "sync.db"));

  auto placed = sync::apply_register_batch(*db, "v", sync::RegisterProposal{"a.md", {}, 10, kActor, page_id(0x5A), false},
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(placed) << placed.error().message();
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

}  // namespace
}  // namespace tovel::sync_testing
