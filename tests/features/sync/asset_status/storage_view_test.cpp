// The storage views of a synced vault count its attachments through the asset status: a file here
// and current is synced, one on its way in is listed although it is not on disk yet.
#include "features/sync/asset_status/storage_view.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/vaults/support.hpp"

namespace tovel::testing {
namespace {

class StorageSyncViewTest : public VaultTest {
 protected:
  sync::AssetRow row_for(std::string path, std::string_view bytes, std::uint8_t id) {
    sync::AssetRow row;
    row.asset.fill(id);
    row.path = path;
    row.register_half = sync::RegisterHalf{.revision = {4, 0x99}, .reg_path = std::move(path),
                                           .reg_hash = sync_protocol::Sha256().update(bytes).finish(),
                                           .reg_size = bytes.size(), .tombstone = false,
                                           .blob = sync::AssetBlobRef{}, .kept = std::nullopt};
    return row;
  }
};

TEST_F(StorageSyncViewTest, TheInventoryShowsEachAssetsStateAndTheOnesStillArriving) {
  auto db = h.app().states().get<sync::SyncDb>();
  auto state = h.app().states().get<sync::SyncState>();
  ASSERT_TRUE(db && state);
  sync::VaultId sync_id{};
  sync_id.fill(0x21);
  ASSERT_TRUE(sync::store_vault_id(*db, id, sync_id));
  const std::string pic = "picture bytes";
  make_file("assets/pic.png", pic);
  sync::AssetRow here = row_for("assets/pic.png", pic, 1);
  here.local = sync::LocalHalf{pic.size(), 1, here.register_half->reg_hash};
  here.materialised = here.register_half->revision;
  ASSERT_TRUE(sync::put_asset_row(*db, id, here));
  ASSERT_TRUE(sync::put_asset_row(*db, id, row_for("assets/coming.png", "on its way", 2)));
  ASSERT_TRUE(state->set_asset_in_flight(id, "assets/coming.png", true));

  auto reply = h.invoke("storage_inventory", {{"vaultId", id}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::map<std::string, Json> rows;
  for (const auto& row : reply.value["rows"]) rows[row["rel_path"].get<std::string>()] = row;
  ASSERT_EQ(rows.size(), 2u);
  const Json& shown = rows["assets/pic.png"];
  EXPECT_EQ(shown["standing"], "synced");
  EXPECT_EQ(shown["delete_scope"], "everywhere");
  EXPECT_EQ(shown["lifecycle"]["state"], "loaded");
  EXPECT_EQ(shown["lifecycle"]["asset_id"], "01010101010101010101010101010101");
  EXPECT_EQ(shown["last_synced_from"], Json({{"kind", "other_device"}}));
  const Json& arriving = rows["assets/coming.png"];
  EXPECT_EQ(arriving["on_disk"], false);
  EXPECT_EQ(arriving["standing"], "syncing");
  EXPECT_EQ(arriving["lifecycle"]["state"], "transferring");
  EXPECT_EQ(arriving["size_bytes"], 10);
}

}  // namespace
}  // namespace tovel::testing
