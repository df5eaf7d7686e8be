/*
 * Exercises single operations outside a full resolve: deleting a sync store, rewrapping a root for
 * a recovery kit, listing store folders and opening a handover record. The file tests run on real
 * files in temporary folders and look at what is left. Where an operation can find nothing to do,
 * the tests tell that answer, a success holding false or empty, from an error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "features/sync/keys/bound.hpp"
#include "features/sync/recovery/successors.hpp"
#include "features/sync/transition/successor.hpp"
#include "transition_support.hpp"

namespace tovel::sync::test {
namespace {

TEST(DiscardSyncStore, RemovesTheStoreWithAStaleJournalAndNothingElse) {
  LineageDevice d;
  const auto path = *sync_db_path(d.data_root, kLocal);
  // SQLite names its rollback journal after the database plus "-journal"; one left behind could be
  // taken for the journal of a new database at the same path.
  const auto journal = std::filesystem::path(path.string() + "-journal");
  std::ofstream(journal) << "stale";
  std::ofstream(path.parent_path() / "keep.txt") << "other";
  auto removed = discard_sync_store(d.sync, kLocal);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "keep.txt"));

  // A vault that never synced has nothing to remove.
  const auto files = d.data_files();
  auto again = discard_sync_store(d.sync, "bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(d.data_files(), files);
}

TEST(RewrapVaultRootUnderKit, WithoutAKitNothingIsOpened) {
  LineageDevice d;
  // Bytes that would fail to open: the answer shows the root was never opened.
  const Bytes not_a_root(kWrappedKeySize, 0x5a);
  auto wrap = rewrap_vault_root_under_kit(d.wrapping, d.wrapping, *d.store, d.root, not_a_root, d.random);
  ASSERT_TRUE(wrap) << wrap.error().message();
  EXPECT_TRUE(wrap->empty());
}

TEST(ListSubfolderNames, ListsOnlyFoldersWithTextNames) {
  testing::TempDir dir{"tovel-subfolders"};
  EXPECT_EQ(list_store_base_folders(dir.path() / "missing").value(), std::vector<std::string>{});
  std::filesystem::create_directory(dir.path() / "vault");
  // The byte 0xff cannot occur in UTF-8, so this folder has no text name and is left out without
  // failing the listing.
  std::filesystem::create_directory(dir.path() / std::string("bad\xff"));
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EQ(list_store_base_folders(dir.path()).value(), std::vector<std::string>{"vault"});
}

TEST(HandoverRecord, OpensOnlyForTheRootEpochAndGenerationItNames) {
  LineageDevice d;
  RootRecord target;
  target.root = d.root;
  target.generation = d.new_vault;
  target.stored_generation = d.old_vault;
  target.epoch = 1;
  target.record = d.record_for(d.new_vault, 1, d.root);
  auto opened = open_vault_history_under_root(d.root_key, target);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(*opened);
  EXPECT_EQ(**opened, (HandoverRecord{d.root, d.new_vault, d.old_vault, 1}));

  // The sealed record still names 0x30 as the earlier generation, so a row claiming 0x31 is
  // rejected as contradictory.
  target.stored_generation = id_of(0x31);
  auto other_stored = open_vault_history_under_root(d.root_key, target);
  ASSERT_FALSE(other_stored);
  EXPECT_EQ(other_stored.error().message(), contradicted_identity_error().message());

  // A generation without a record is a root with no hand-over to show: success with no history.
  // Dropping the generation as well turns the answer into an error.
  RootRecord first;
  first.root = d.root;
  first.generation = d.old_vault;
  auto nothing = open_vault_history_under_root(d.root_key, first);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(*nothing);
  first.generation.reset();
  auto none = open_vault_history_under_root(d.root_key, first);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sync error: this vault's root has no current generation on the relay");
}

}  // namespace
}  // namespace tovel::sync::test
