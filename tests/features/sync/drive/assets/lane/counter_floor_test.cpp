// The asset revision counter this device draws for a vault: above its stored floor and above every
// revision it holds, the floor only ever rising, and values past the stored range refused.
#include <gtest/gtest.h>

#include <limits>

#include "features/sync/account/store.hpp"
#include "features/sync/drive/assets/lane/register_writes.hpp"
#include "row_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {
namespace {

TEST(AssetCounter, TheNextCounterIsAboveTheFloorAndEveryRegisteredRevision) {
  const std::vector<sync::AssetRow> rows = {asset_row("a", "a", {9, 1}, 1), asset_row(std::nullopt, "b", {}, 2)};
  struct Case {
    std::uint64_t floor;
    std::size_t rows;
    std::optional<std::uint64_t> next;
  };
  // The next counter is one above the larger of the floor and the highest counter in the rows,
  // which is 9 here. With floor 0 that gives 10, and with floor 12 it gives 13. With no rows and
  // floor 0 it is 1. The largest 64-bit floor has no successor, so the answer is no value rather
  // than a wrap to 0.
  const Case cases[] = {{0, 0, 1}, {0, 2, 10}, {12, 2, 13}, {std::numeric_limits<std::uint64_t>::max(), 0, std::nullopt}};
  for (const Case& c : cases) {
    auto next = sync::next_asset_counter(c.floor, std::span(rows).first(c.rows));
    EXPECT_EQ(next ? std::optional(*next) : std::nullopt, c.next) << c.floor << " over " << c.rows << " rows";
  }
}

TEST(AssetCounter, TheFloorOnlyRisesAndRefusesValuesPastItsRange) {
  tovel::testing::TempDir dir{"tovel-asset-counter"};
  auto account = sync::AccountStore::open(dir.path(), std::make_shared<ExhaustionState>(), nullptr);
  sync_protocol::VaultId vault{};
  vault.fill(5);
  sync_protocol::VaultId other{};
  other.fill(6);
  // A floor that was never stored reads as 0, not as an error.
  EXPECT_EQ(sync::asset_counter_floor(*account, 3, vault).value(), 0u);
  ASSERT_TRUE(sync::raise_asset_counter_floor(*account, 3, vault, 10));
  // Raising to a lower value succeeds but changes nothing, so the floor stays at 10.
  ASSERT_TRUE(sync::raise_asset_counter_floor(*account, 3, vault, 4));
  EXPECT_EQ(sync::asset_counter_floor(*account, 3, vault).value(), 10u);
  // Floors are kept per actor and per vault: neither another vault nor actor 4 sees the 10.
  EXPECT_EQ(sync::asset_counter_floor(*account, 3, other).value(), 0u);
  EXPECT_EQ(sync::asset_counter_floor(*account, 4, vault).value(), 0u);
  // This is one more than the largest signed 64-bit integer. The refused raise must leave the
  // stored 10 in place.
  EXPECT_FALSE(sync::raise_asset_counter_floor(*account, 3, vault, std::uint64_t{1} << 63));
  EXPECT_EQ(sync::asset_counter_floor(*account, 3, vault).value(), 10u);
}

}  // namespace
}  // namespace tovel::sync_testing
