// Keys held in memory: the generation and history tables, and a history key shared by the vaults
// of one root.
#include "features/sync/account/unlocked_keys.hpp"

#include <gtest/gtest.h>

#include "features/sync/account/records.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support.hpp"

namespace tovel::sync::test {
namespace {

// Fills all 32 bytes with one value, so keys made from different numbers always differ.
Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key32(bytes);
}

TEST(UnlockedKeys, GenerationKeysAreSeatedReplacedAndRemoved) {
  UnlockedKeys keys;
  const VaultId vault{7};
  // Removing a vault that was never seated succeeds, so callers need not look first.
  EXPECT_TRUE(keys.remove_vault(vault));
  // The first dereference takes the Result, the second value is optional: a missing key is an
  // empty answer, not an error.
  EXPECT_EQ(*keys.lookup_generation_key(vault), std::nullopt);
  ASSERT_TRUE(keys.insert_generation_key(vault, key_of(1)));
  // A second insert for the same vault replaces the key instead of failing, as the lookup below
  // shows.
  ASSERT_TRUE(keys.insert_generation_key(vault, key_of(2)));
  auto seated = keys.lookup_generation_key(vault);
  ASSERT_TRUE(seated && *seated);
  EXPECT_TRUE(**seated == key_of(2));
  EXPECT_EQ(*keys.lookup_generation_key(VaultId{8}), std::nullopt);
  ASSERT_TRUE(keys.remove_vault(vault));
  EXPECT_FALSE(*keys.lookup_vault(vault));
}

// The base is built first, so open() can already use its paths, clock and random source when the
// store member is initialised. Both databases share one data root.
struct SharedRootFixture : AccountFixture {
  std::shared_ptr<AccountStore> store = open();
  SyncDb sync_db{data_root, exhaustion, false};
  UnlockedKeys keys;
  const RootId root{0xa};

  void enable(const std::string& local, std::uint8_t vault) {
    IdentityRoot cached;
    cached.root = root;
    cached.wrapped_root = Bytes{1};
    // A failed assertion in this helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(sync_db.write_identity(local, VaultId{vault}, Bytes{2}, cached));
    ASSERT_TRUE(sync_db.set_sync_enabled(local, true));
  }
};

TEST(UnlockedKeys, AHistoryKeyStaysWhileAnotherEnabledVaultHoldsItsRoot) {
  SharedRootFixture f;
  f.enable("vault-a", 1);
  f.enable("vault-b", 2);
  // The other vault's root comes from the account store when it has a row there.
  VaultRootRow row;
  row.local_vault_id = "vault-b";
  row.root = f.root;
  row.wrapped_root = Blob{1};
  ASSERT_TRUE(set_vault_root(*f.store, row));

  ASSERT_TRUE(f.keys.insert_history_key(f.root, key_of(3)));
  // vault-b is still enabled under the same root, so releasing on behalf of vault-a must leave the
  // key in place.
  ASSERT_TRUE(f.keys.release_history_key(f.sync_db, *f.store, "vault-a", f.root));
  EXPECT_TRUE(*f.keys.history_key(f.root));
  // The root rows of vault-b stay as they are; turning its sync off is enough for it to stop
  // counting as a holder.
  ASSERT_TRUE(f.sync_db.set_sync_enabled("vault-b", false));
  ASSERT_TRUE(f.keys.release_history_key(f.sync_db, *f.store, "vault-a", f.root));
  EXPECT_FALSE(*f.keys.history_key(f.root));
  // Releasing what is not held succeeds.
  EXPECT_TRUE(f.keys.release_history_key(f.sync_db, *f.store, "vault-a", f.root));
}

TEST(UnlockedKeys, SwitchingToTheSameOrFromNoRootOnlyInserts) {
  SharedRootFixture f;
  const RootId other{0xb};
  // A key under another root stands by, to show that the next two switches release nothing.
  ASSERT_TRUE(f.keys.insert_history_key(other, key_of(1)));
  ASSERT_TRUE(f.keys.switch_history_key(f.sync_db, *f.store, "vault-a", f.root, f.root, key_of(2)));
  ASSERT_TRUE(f.keys.switch_history_key(f.sync_db, *f.store, "vault-a", std::nullopt, f.root, key_of(3)));
  EXPECT_TRUE(**f.keys.history_key(f.root) == key_of(3));
  EXPECT_TRUE(*f.keys.history_key(other));
  // Moving from another root releases it (no other vault holds it here).
  ASSERT_TRUE(f.keys.switch_history_key(f.sync_db, *f.store, "vault-a", other, f.root, key_of(4)));
  EXPECT_FALSE(*f.keys.history_key(other));
}

}  // namespace
}  // namespace tovel::sync::test
