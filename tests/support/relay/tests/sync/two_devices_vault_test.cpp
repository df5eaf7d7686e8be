// Two devices on one vault in one process: A turns on sync for a local vault, B recovers it into an
// empty folder of its own, and both end up naming the same relay vault with the same generation key.
#include "support/relay/two_devices_vault.hpp"

#include <gtest/gtest.h>

#include "features/sync/recovery/rejoin_support.hpp"

namespace tovel::sync {
namespace {

TEST(TwoDevicesOnOneVault, BRecoversTheVaultATurnedSyncOnFor) {
  test_relay::TwoDevicesOnOneVault two;
  EXPECT_NE(two.a().session.actor, two.b().session.actor);
  auto vault = two.turn_on_sync("local-vault-1");
  ASSERT_TRUE(vault) << vault.error().message();

  test::Transitions services;
  services.store = two.b().store.get();
  testing::TempDir home{"tovel-one-vault-b"};
  const auto folder = home.path() / "Recovered";
  auto recovered = two.recover_on_b(*vault, folder, services);
  ASSERT_TRUE(recovered) << recovered.error().message();

  EXPECT_EQ(two.a().sync->stored_vault_id("local-vault-1").value(), *vault);
  EXPECT_EQ(two.b().sync->stored_vault_id(recovered->id).value(), *vault);
  const auto on_a = two.a().keys.lookup_generation_key(*vault).value();
  const auto on_b = two.b().keys.lookup_generation_key(*vault).value();
  ASSERT_TRUE(on_a && on_b);
  EXPECT_TRUE(*on_a == *on_b);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace tovel::sync
