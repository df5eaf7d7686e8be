// The new-identity and re-establish requests served as the sync thread serves them: through the
// request queue, offline answered without a relay call, and the kit cover sweep queued after a
// success.
#include <gtest/gtest.h>

#include "features/sync/identity/rows.hpp"
#include "../commands/vault_sync_device.hpp"

namespace tovel::sync::test {
namespace {

struct SyncedVault : VaultSyncDevice {
  std::string id;
  SyncedVault() {
    install_saved_kit();
    id = add_vault("notes");
    auto enabled = enable(id);
    // A constructor cannot use ASSERT_TRUE, so a failed setup throws, which fails the test before
    // its body goes on.
    if (!enabled) throw std::runtime_error("enable: " + enabled.error().message());
    // Clears what enabling the vault left behind, so the counts a test reads come from the request
    // it serves.
    own.clear_rounds();
  }
  SyncAnswer serve(std::uint8_t tag) { return own.serve(*this, tag, std::make_unique<VaultIdentityArguments>(id)); }
  std::size_t kit_covers_queued() { return own.kit_covers(); }
};

TEST(IdentityRows, OfflineAnswersWithoutAskingTheRelay) {
  for (const std::uint8_t tag : {kNewVaultIdentityTag, kReestablishVaultTag}) {
    SCOPED_TRACE(int(tag));
    SyncedVault d;
    const RootId root = d.root_of(d.id);
    d.set_reachability(Reachability::Offline);
    const auto before = d.relay.log().size();
    auto out = d.serve(tag);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(AppError::Variant::Offline));
    // The log size was taken after going offline, so a single request of any kind would show here.
    EXPECT_EQ(d.relay.log().size(), before);
    EXPECT_EQ(d.root_of(d.id), root);
  }
}

TEST(IdentityRows, ANewIdentityRequestMovesTheVaultToANewRoot) {
  SyncedVault d;
  const RootId root = d.root_of(d.id);
  const VaultId generation = d.generation_of(d.id);
  auto out = d.serve(kNewVaultIdentityTag);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(d.root_of(d.id), root);
  EXPECT_NE(d.generation_of(d.id), generation);
  EXPECT_TRUE(d.holds_generation_key(d.id));
  EXPECT_EQ(d.relay_label(d.id), "notes");
  EXPECT_EQ(d.kit_covers_queued(), 1u);
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
}

TEST(IdentityRows, AReestablishRequestBindsTheHeldRootAgain) {
  SyncedVault d;
  const RootId root = d.root_of(d.id);
  const std::string root_hex = hex_bytes(root);
  // Renames the row instead of deleting it, so a lookup by the root's hex finds nothing. The
  // renamed row stays in the table, and the scan below compares the full value, so it cannot be
  // mistaken for the root bound again.
  d.relay.update_rows("roots", {{"root", root_hex}}, {{"root", "lost-" + root_hex}});
  auto out = d.serve(kReestablishVaultTag);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(d.root_of(d.id), root);
  bool held = false;
  for (auto& row : d.relay.rows("roots")) held = held || row["root"] == root_hex;
  EXPECT_TRUE(held) << "the relay holds the root again";
  EXPECT_EQ(d.kit_covers_queued(), 1u);
}

TEST(IdentityRows, AnUnknownVaultIsRefusedBeforeTheRelay) {
  SyncedVault d;
  const auto before = d.relay.log().size();
  // Calls own.serve directly because serve() on the fixture always passes the id of its own vault.
  auto out = d.own.serve(d, kNewVaultIdentityTag, std::make_unique<VaultIdentityArguments>("bbbbbbbbbbbbbbbb"));
  ASSERT_FALSE(out);
  EXPECT_EQ(d.relay.log().size(), before);
  // The sweep follows a success only, so a refusal must leave none queued.
  EXPECT_EQ(d.kit_covers_queued(), 0u);
}

}  // namespace
}  // namespace tovel::sync::test
