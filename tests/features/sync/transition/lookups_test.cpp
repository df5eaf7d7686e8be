/*
 * Checks the lookups recovery leans on: reading a vault's sealed label, finding which local store
 * holds a vault or root, and refusing a taken destination or an unreadable store. The label tests
 * write through the device's key store and read back from the account key and a hand-built index
 * entry, so the two sides can be made to disagree. The store search runs on a plain in-memory
 * survey, while the name checks use the LineageDevice config, which registers kLocal as "Notes".
 */
#include <gtest/gtest.h>

#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/recovery/lookups/lookups.hpp"
#include "transition_support.hpp"

namespace tovel::sync::test {
namespace {

struct LabelDevice : LineageDevice {
  LabelReads reads() { return LabelReads{shared, *store, system_clock(), pacing}; }
  VaultIndexEntry entry(std::optional<RootId> with_root) {
    VaultIndexEntry e;
    e.vault = old_vault;
    e.root = with_root;
    return e;
  }
  void put_label(std::string_view label) {
    ASSERT_TRUE(put_vault_meta(client(), keys, old_vault, root, label, random, pacing));
  }
};

TEST(FetchVaultLabel, ReadsTheNameItsOwnerSealed) {
  LabelDevice d;
  d.put_label("Notes");
  auto label = fetch_vault_label(d.reads(), d.wrapping, d.entry(d.root));
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, std::optional<std::string>("Notes"));
}

TEST(FetchVaultLabel, CopiesWithoutAReadableRootHaveNoLabel) {
  LabelDevice d;
  d.put_label("Notes");
  // Counted after put_label, so its traffic is left out; an unchanged log shows that an entry
  // without a root is answered without asking the relay.
  const auto before = d.relay.log().size();
  auto rootless = fetch_vault_label(d.reads(), d.wrapping, d.entry(std::nullopt));
  ASSERT_TRUE(rootless) << rootless.error().message();
  EXPECT_FALSE(*rootless);
  EXPECT_EQ(d.relay.log().size(), before);

  // Another account's key opens no root here: no label and no error.
  auto foreign = fetch_vault_label(d.reads(), key_of(0x99), d.entry(d.root));
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_FALSE(*foreign);
}

TEST(FetchVaultLabel, ALabelThatDoesNotOpenIsAnError) {
  LabelDevice d;
  // Sealed under another generation's key than the copy's own.
  ASSERT_TRUE(d.keys.insert_generation_key(d.old_vault, key_of(0x70)));
  // Sealing takes its key from d.keys, so the swap above must come first; the fetch is handed
  // d.wrapping and the entry instead, which lead to the copy's own key, and the label fails to
  // open.
  d.put_label("Notes");
  auto label = fetch_vault_label(d.reads(), d.wrapping, d.entry(d.root));
  EXPECT_FALSE(label);
}

TEST(FindLocalStore, AnswersTheRequestingVaultElseTheSmallestId) {
  StoreBaseSurvey walk;
  // Vault 1 is held by b2 and a1, so the smallest id is a1; root 9 is held by c3 and b2, so it is
  // b2. Excluding a1 and b2 leaves vault 1 without a holder and root 9 with c3.
  walk.identities = {{"b2", id_of(1)}, {"a1", id_of(1)}, {"c3", id_of(2)}};
  walk.roots = {{"c3", id_of(9)}, {"b2", id_of(9)}};
  struct Case {
    std::string name;
    std::optional<std::string_view> requesting;
    std::set<std::string> excluded;
    std::optional<std::string> vault_holder;
    std::optional<std::string> root_holder;
  };
  const std::vector<Case> cases{
      {"smallest", std::nullopt, {}, "a1", "b2"},
      {"requesting itself", "b2", {}, "b2", "b2"},
      {"excluded passed over", std::nullopt, {"a1", "b2"}, std::nullopt, "c3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_local_store_of_vault(walk, id_of(1), c.requesting, c.excluded), c.vault_holder);
    EXPECT_EQ(find_local_store_of_root(walk, id_of(9), c.requesting, c.excluded), c.root_holder);
  }
  EXPECT_EQ(find_local_store_of_vault(walk, id_of(7), std::nullopt, {}), std::nullopt);
}

TEST(CheckRecoveryNameFree, ATakenFolderOrNameIsRefused) {
  LineageDevice d;
  const auto parent = d.dir.path() / "home";
  const vaults::VaultDestination by_name{parent / "Notes", std::string("Notes")};
  const vaults::VaultDestination by_folder{parent / "Notes", std::nullopt};
  const std::string id = vaults::vault_id_for_path(by_name.path).value();

  // The config already has a vault named "Notes", yet this passes: the refusals below come from
  // the destination's id being in the set.
  EXPECT_TRUE(check_recovery_name_free(by_name, id, *d.config, {"other"}));

  auto folder = check_recovery_name_free(by_folder, id, *d.config, {id});
  ASSERT_FALSE(folder);
  ASSERT_TRUE(folder.error().is(AppError::Variant::RecoverDestinationHeld)) << folder.error().message();
  EXPECT_EQ(folder.error().payload<err::RecoverDestinationHeld>()->folder, vaults::folder_display_name(by_folder.path));

  auto name = check_recovery_name_free(by_name, id, *d.config, {id});
  ASSERT_FALSE(name);
  ASSERT_TRUE(name.error().is(AppError::Variant::VaultNameTaken)) << name.error().message();
  const auto* taken = name.error().payload<err::VaultNameTaken>();
  EXPECT_EQ(taken->name, "Notes");
  ASSERT_TRUE(taken->free_name);
  EXPECT_NE(*taken->free_name, "Notes");
}

TEST(RefuseUnreadableOtherStore, NamesTheVaultByItsRegisteredNameOrId) {
  LineageDevice d;
  EXPECT_TRUE(refuse_unreadable_other_store(std::nullopt, *d.config));
  // kLocal is in the config and shows its name; the other id is not registered, so it stands for
  // itself.
  for (const auto& [id, shown] : std::vector<std::pair<std::string, std::string>>{{kLocal, "Notes"},
                                                                                  {"cccccccccccccccc", "cccccccccccccccc"}}) {
    SCOPED_TRACE(id);
    auto refused = refuse_unreadable_other_store(id, *d.config);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is(AppError::Variant::RecoverOtherVaultUnreadable));
    EXPECT_EQ(refused.error().payload<err::RecoverOtherVaultUnreadable>()->vault, shown);
  }
}

}  // namespace
}  // namespace tovel::sync::test
