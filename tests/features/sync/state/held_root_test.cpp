// The held-root check over a real account store and a real sync store.
#include "features/sync/state/held_root.hpp"

#include <gtest/gtest.h>

#include "features/sync/account/support.hpp"
#include "features/sync/state/transition.hpp"

namespace tovel::sync::test {
namespace {

// Fills all sixteen bytes with `b`, so id_of(1) is the byte 01 repeated, the form the SQL text
// further down compares with.
Id16 id_of(std::uint8_t b) {
  Id16 out{};
  out.fill(b);
  return out;
}

struct HeldRootFixture : AccountFixture {
  std::shared_ptr<AccountStore> account = open();
  SyncDb sync{data_root, exhaustion, false};
  const std::string vault = "v";
  const Id16 sync_vault_id = id_of(0x40);

  // The UPDATE changes nothing, and reports no error, if row 0 doesn't exist yet.
  void sign_in(std::string_view email) {
    ASSERT_TRUE(account->device_actor_id());
    exec("UPDATE account SET email = '" + std::string(email) + "' WHERE id = 0");
  }
  // Account rows have epoch 3 and no kit wrap, while cached roots have epoch 7 and a kit wrap. A
  // test can tell from any of these fields which store a root came from.
  VaultRootRow row(std::uint8_t root, const Id16& generation) {
    VaultRootRow r;
    r.local_vault_id = vault;
    r.root = id_of(root);
    r.wrapped_root = Blob(8, root);
    r.generation = generation;
    r.epoch = 3;
    return r;
  }
  IdentityRoot cache(std::uint8_t root) {
    IdentityRoot c;
    c.root = id_of(root);
    c.wrapped_root = Blob(8, root);
    c.epoch = 7;
    c.kit_wrap = Blob{0x6b};
    return c;
  }
  // A failed read and an empty cache both come back as nullopt.
  std::optional<IdentityRoot> cached() { return sync.read_vault_root(vault).value_or(std::nullopt); }
  std::int64_t account_rows() { return count("SELECT count(*) FROM vault_roots"); }
};

// The row's generation equals the sync vault's id (0x40), so the account's root wins over the
// differing cache. The check only reports this; resuming then overwrites the cache: root 9 becomes
// 1, epoch 7 becomes 3 and the kit wrap is dropped.
TEST(HeldRoot, AnAgreeingAccountRowIsHeldAndReseedsTheCache) {
  HeldRootFixture f;
  ASSERT_TRUE(set_vault_root(*f.account, f.row(1, f.sync_vault_id)));
  ASSERT_TRUE(f.sync.write_identity_root(f.vault, f.cache(9)));
  auto check = check_vault_sync_data_consistent(*f.account, f.sync, f.vault, f.sync_vault_id);
  ASSERT_TRUE(check) << check.error().message();
  ASSERT_TRUE(*check);
  EXPECT_EQ((*check)->source, HeldRootSource::Account);
  EXPECT_EQ(f.cached()->root, id_of(9));  // the check alone writes nothing

  auto held = resume_held_vault_root(*f.account, f.sync, f.vault, f.sync_vault_id);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, f.row(1, f.sync_vault_id));
  ASSERT_TRUE(f.cached());
  EXPECT_EQ(f.cached()->root, id_of(1));
  EXPECT_EQ(f.cached()->epoch, 3);
  EXPECT_EQ(f.cached()->kit_wrap, std::nullopt);
}

// The row's generation is 0x30 but the sync vault is 0x40. Only an open transition whose target is
// 0x40 explains that difference, and then the cached root is held; a target of 0x41, or no
// transition, is reported as inconsistent.
TEST(HeldRoot, ADifferingRowNeedsAnOpenTransitionAimedAtTheSyncVault) {
  struct Case {
    std::string name;
    std::optional<PendingTransition> open;
    bool held;
  };
  const std::vector<Case> cases = {
      {"aimed at the sync vault", transition::Rejoin{id_of(1), id_of(0x40)}, true},
      {"aimed elsewhere", transition::Rejoin{id_of(1), id_of(0x41)}, false},
      {"no transition", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRootFixture f;
    ASSERT_TRUE(set_vault_root(*f.account, f.row(1, id_of(0x30))));
    ASSERT_TRUE(f.sync.write_identity_root(f.vault, f.cache(2)));
    if (c.open) {
      ASSERT_TRUE(stage_pending_transition(*f.account, f.vault, *c.open));
    }
    auto held = resume_held_vault_root(*f.account, f.sync, f.vault, f.sync_vault_id);
    if (c.held) {
      ASSERT_TRUE(held) << held.error().message();
      ASSERT_TRUE(*held);
      EXPECT_EQ((*held)->root, id_of(2));
      // The cached root has no generation of its own, so the held one is given the id of the sync
      // vault.
      EXPECT_EQ((*held)->generation, f.sync_vault_id);
      EXPECT_EQ((*held)->epoch, 7u);
    } else {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), "sync error: this vault's sync data is inconsistent. Rebuild sync state");
    }
    // Nothing re-seeded either way.
    EXPECT_EQ(f.cached(), f.cache(2));
    // The account row keeps its old generation even when the root is held: resuming neither
    // completes the transition nor repairs the row.
    EXPECT_EQ(vault_root(*f.account, f.vault).value_or(std::nullopt), f.row(1, id_of(0x30)));
  }
}

// Without a row for the current account the cache decides. It is copied into the account store if
// no row exists, but never over a row that belongs to another account.
TEST(HeldRoot, WithoutARowTheCacheIsHeldAndSeedsOnlyAnUnclaimedRow) {
  {
    SCOPED_TRACE("nothing anywhere");
    HeldRootFixture f;
    auto held = resume_held_vault_root(*f.account, f.sync, f.vault, f.sync_vault_id);
    ASSERT_TRUE(held) << held.error().message();
    // Finding no root in either store is a success with an empty result, not an inconsistency, and
    // no row is created.
    EXPECT_EQ(*held, std::nullopt);
    EXPECT_EQ(f.account_rows(), 0);
  }
  {
    SCOPED_TRACE("only the cache");
    HeldRootFixture f;
    ASSERT_TRUE(f.sync.write_identity_root(f.vault, f.cache(2)));
    auto check = check_vault_sync_data_consistent(*f.account, f.sync, f.vault, f.sync_vault_id);
    ASSERT_TRUE(check && *check);
    EXPECT_EQ((*check)->source, HeldRootSource::SyncOnly);
    auto held = resume_held_vault_root(*f.account, f.sync, f.vault, f.sync_vault_id);
    ASSERT_TRUE(held && *held);
    auto seeded = vault_root(*f.account, f.vault);
    ASSERT_TRUE(seeded && *seeded);
    // The seeded row equals the returned root in every compared field, so a later start can take
    // it from the account store.
    EXPECT_EQ(**seeded, **held);
    EXPECT_EQ((*seeded)->kit_wrap, Blob{0x6b});
    // Nobody is signed in here, so the seeded row has no address and stays unclaimed.
    EXPECT_EQ(f.count("SELECT count(*) FROM vault_roots WHERE email IS NULL AND kit_rotation IS NULL"), 1);
  }
  {
    SCOPED_TRACE("a row another account claimed");
    HeldRootFixture f;
    // The row is stored while the other account is signed in and so carries its address. The
    // UPDATE below then switches accounts without touching the row.
    f.sign_in("other@example.org");
    ASSERT_TRUE(set_vault_root(*f.account, f.row(1, id_of(0x30))));
    f.exec("UPDATE account SET email = 'me@example.org' WHERE id = 0");
    ASSERT_TRUE(f.sync.write_identity_root(f.vault, f.cache(2)));
    auto held = resume_held_vault_root(*f.account, f.sync, f.vault, f.sync_vault_id);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->root, id_of(2));
    // The other account's row still has its root 1, although root 2 was held for this vault.
    EXPECT_EQ(f.count("SELECT count(*) FROM vault_roots WHERE email = 'other@example.org' AND root = x'" +
                      std::string("01010101010101010101010101010101") + "'"),
              1);
  }
}

// The store is built without a database, so the row can be neither read nor seeded. That must not
// cost the vault its root: the cached one is returned, kit wrap included.
TEST(HeldRoot, AnUnusableAccountStoreStillLeavesTheCachesRoot) {
  HeldRootFixture f;
  ASSERT_TRUE(f.sync.write_identity_root(f.vault, f.cache(2)));
  AccountStore degraded(std::nullopt, f.exhaustion, nullptr);
  auto held = resume_held_vault_root(degraded, f.sync, f.vault, f.sync_vault_id);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->root, id_of(2));
  EXPECT_EQ((*held)->kit_wrap, Blob{0x6b});
}

}  // namespace
}  // namespace tovel::sync::test
