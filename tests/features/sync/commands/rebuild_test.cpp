// Rebuilding an unreadable sync store through `sync_rebuild_vault`, with the damage made on disk:
// what is refused (leaving the store file and every row as they were), the vault's permanent
// identity kept when this device knows it, a new lineage when it does not, and the round asked for
// after a success only.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "features/sync/db/damage.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "repair_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(RebuildVault, RefusalsLeaveTheStoreAndEveryRowAsTheyWere) {
  struct Case {
    std::string name;
    // Passed to the device's constructor; false gives a vault that has not been synced.
    bool synced;
    std::function<void(RepairDevice&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a readable store", true, [](RepairDevice&) {},
       "sync error: this vault's sync data can be read, so there's nothing to rebuild"},
      {"a vault never synced, whose store opens empty", false,
       [](RepairDevice& d) { ASSERT_FALSE(d.state<SyncDb>()->stored_vault_id(d.id).value()); },
       "sync error: this vault's sync data can be read, so there's nothing to rebuild"},
      {"a newer build's store", true,
       [](RepairDevice& d) { d.plant_sync_ledger(d.id, 9999, "from_a_later_build"); },
       "sync error: This vault's sync data was written by a newer Tovel. Update the app."},
      {"a foreign ledger row", true, [](RepairDevice& d) { d.plant_sync_ledger(d.id, 1, "not_this_builds_first"); },
       "sync error: This vault's sync data doesn't match this Tovel. Update the app."},
      {"offline", true,
       [](RepairDevice& d) {
         // The store is damaged first because a readable one is refused for another reason. With
         // the damage in place, being offline is what stops the rebuild.
         d.corrupt_store();
         d.set_reachability(Reachability::Offline);
       },
       "sync error: you're offline, and this needs a connection to the relay"},
      {"no account database this run", true,
       [](RepairDevice& d) {
         // Damaged for the same reason as in the offline case; the account store is then swapped
         // for one without a database.
         d.corrupt_store();
         d.h().app().states().replace(std::make_shared<AccountStore>(std::nullopt, nullptr, nullptr));
       },
       "Sync can't be rebuilt this session, because Tovel couldn't open its account database (it was left "
       "untouched). Restart Tovel to try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairDevice d(c.synced);
    // Taken before arrange, because the last case replaces the AccountStore state. The row checks
    // below have to go on reading the original database.
    const auto store = d.account_store();
    c.arrange(d);
    // The snapshots follow arrange, so planted damage and ledger rows belong to the baseline and
    // only changes made by the rebuild show up.
    const auto bytes = d.store_bytes();
    const auto row = vault_root(*store, d.id).value();
    const auto roots = count_rows(*store, "vault_roots");
    const auto relay_roots = d.relay_roots();

    auto refused = d.rebuild();
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().message(), c.message);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole store file.
    EXPECT_TRUE(d.store_bytes() == bytes) << "the store file is left as it was";
    EXPECT_EQ(vault_root(*store, d.id).value(), row);
    EXPECT_EQ(count_rows(*store, "vault_roots"), roots);
    EXPECT_EQ(d.relay_roots(), relay_roots);
    EXPECT_FALSE(d.own.any_round_pending()) << "no round after a failure";
  }
}

// The vault's store folder on a small tmpfs of its own, filled to the last byte. Mounting needs
// the privilege to; without it the test says so and stops.
struct FullDisk {
  std::filesystem::path folder;
  // Stays false when the mount fails, with the system's reason in why; the destructor then has
  // nothing to unmount.
  bool mounted = false;
  std::string why;

  // Moves the real folder aside, mounts a 4 MiB tmpfs at its old path, copies the files in and
  // fills what is left. The store keeps its path, but writes to it find no free space.
  explicit FullDisk(std::filesystem::path store_folder) : folder(std::move(store_folder)) {
    const auto aside = folder.string() + ".aside";
    std::filesystem::rename(folder, aside);
    std::filesystem::create_directories(folder);
    if (::mount("tovel-test", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
      // Read before the filesystem calls below, which may overwrite errno. The empty folder is
      // then removed and the original moved back, so a failed mount leaves the path as it was.
      why = std::strerror(errno);
      std::filesystem::remove(folder);
      std::filesystem::rename(aside, folder);
      return;
    }
    mounted = true;
    try {
      for (const auto& e : std::filesystem::directory_iterator(aside)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ofstream(folder / e.path().filename(), std::ios::binary) << in.rdbuf();
      }
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      // Flushing after each block pushes it out of the stream's buffer, so a full disk ends the
      // loop at once. At 4096 bytes a block, the loop writes fewer than 1024 blocks, since the
      // copied store takes up part of the 4 MiB.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    } catch (...) {
      ::umount2(folder.c_str(), MNT_DETACH);
      // A constructor that throws does not get its destructor run, so the mount has to be undone
      // here before the exception goes on.
      throw;
    }
  }
  ~FullDisk() {
    // MNT_DETACH unmounts even while files on the tmpfs are open. That matters because the device
    // is declared before the FullDisk and so outlives it, possibly with a connection to the store.
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

// On a full disk a sound store still opens (reading needs no space) and is not rebuilt; a damaged
// one is discarded and its rebuild fails with the disk-full error, keeping the vault's root row and
// asking for no round.
TEST(RebuildVault, AFullDiskKeepsASoundStoreAndFailsADamagedOnesRebuild) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    RepairDevice d;
    if (damaged) {
      d.corrupt_store();
    } else {
      // An open connection would stay with the file that is moved aside. Closing it makes the
      // rebuild open the store by path, on the full tmpfs.
      ASSERT_TRUE(d.state<SyncDb>()->close_vault_connection(d.id));
    }
    // Read before the folder is replaced, so the later comparison sets the tmpfs copy against the
    // original bytes.
    const auto bytes = d.store_bytes();
    const auto row = d.root_row();
    FullDisk full(d.store_path().parent_path());
    // The skip returns from the whole test, so the damaged case is not tried either.
    if (!full.mounted) GTEST_SKIP() << "no tmpfs could be mounted here: " << full.why;

    auto refused = d.rebuild();
    ASSERT_FALSE(refused) << refused->dump();
    if (damaged) {
      EXPECT_TRUE(error_is_disk_full(refused.error())) << refused.error().message();
    } else {
      EXPECT_EQ(refused.error().message(), "sync error: " + std::string(kRebuildReadableError));
      EXPECT_TRUE(d.store_bytes() == bytes) << "the store file is left as it was";
    }
    EXPECT_EQ(d.root_row(), row);
    EXPECT_FALSE(d.own.any_round_pending());
  }
}

// The id is checked before any work reaches the queue, which is why the queue is expected to be
// empty and not merely the reply to be an error.
TEST(RebuildVault, AnUnknownVaultIsRefusedBeforeAnythingIsQueued) {
  RepairDevice d;
  auto reply = d.h().invoke("sync_rebuild_vault", {{"vaultId", "nope"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "vault error: unknown vault: nope");
  EXPECT_EQ(d.own.queued(), 0u);
}

// The root is the vault's lasting identity and the generation is what the rebuild replaces. The
// old row is saved first; afterwards the root must match it and the generation must differ, with
// the local row, the new store and the relay all naming the same new generation.
TEST(RebuildVault, AHeldRootKeepsTheIdentityOnAFreshGeneration) {
  RepairDevice d;
  const auto before = d.root_row().value();
  d.corrupt_store();
  testing::LogCapture log;

  auto rebuilt = d.rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, Json("KeptIdentity"));
  const auto after = d.root_row().value();
  EXPECT_EQ(after.root, before.root);
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(d.generation_of(d.id), after.generation) << "the new store names the fresh generation";
  EXPECT_TRUE(d.enabled(d.id));
  EXPECT_TRUE(d.holds_generation_key(d.id));
  EXPECT_EQ(d.relay_row("roots", "root", before.root)["generation"], hex_id(after.generation));
  EXPECT_EQ(d.relay_label(d.id), "notes");
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(log.count(kRebuildKeptIdentityLog), 1u);
  EXPECT_TRUE(d.own.round_pending(d.id));
  EXPECT_EQ(d.own.kit_covers(), 0u) << "a rebuild queues no kit cover";
}

TEST(RebuildVault, AFailedLabelPublishOnlyWarnsAndMarksAWriteRefusal) {
  RepairDevice d;
  d.corrupt_store();
  // Each fault answers one request: the hand-over's own label put meets the first.
  for (int i = 0; i < 2; ++i) d.relay.add_fault({{"method", "PUT"}, {"path", "/vaults/*"}, {"status", 423}, {"body", ""}});
  testing::LogCapture log;

  auto rebuilt = d.rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  // The first fault is used up by the hand-over and the second by the label put that follows it.
  // That leaves one warning and a rebuild that still counts as a success, with its round asked
  // for.
  EXPECT_EQ(*rebuilt, Json("KeptIdentity"));
  EXPECT_EQ(log.count(kRebuildLabelWarning), 1u);
  EXPECT_TRUE(d.entry().write_refused);
  EXPECT_TRUE(d.own.round_pending(d.id));
}

TEST(RebuildVault, AnOpenTransitionOverTheDiscardedStoreIsDropped) {
  // One id and a few filler bytes serve for all the fields, since the transitions are dropped and
  // not carried out; what varies is their kind.
  const Id16 some{0x41};
  const std::vector<std::pair<std::string, PendingTransition>> open = {
      {"handover", transition::Handover{some, some, some, 7, {1, 2}, {}}},
      {"rejoin", transition::Rejoin{some, some}},
      {"new root", transition::NewRoot{some, some, RootPublish{some, {3}, some, std::nullopt}, {4}}},
      {"supersede", transition::Supersede{some, RootPublish{some, {3}, some, std::nullopt}, {5}}},
  };
  for (const auto& [name, staged] : open) {
    SCOPED_TRACE(name);
    RepairDevice d;
    const auto before = d.root_row().value();
    d.corrupt_store();
    // Recorded against a store that is already damaged, so the rebuild finds a transition whose
    // store it is about to discard.
    ASSERT_TRUE(stage_pending_transition(*d.account_store(), d.id, staged));
    testing::LogCapture log;

    auto rebuilt = d.rebuild();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, Json("KeptIdentity"));
    EXPECT_EQ(log.count(kRebuildDroppedTransitionWarning), 1u);
    EXPECT_FALSE(d.pending()) << "the rebuild's own hand-over replaced it and finished";
    EXPECT_EQ(d.root_row().value().root, before.root);
  }
}

TEST(RebuildVault, WithoutARootRowTheVaultJoinsAsANewLineage) {
  RepairDevice d;
  const auto before = d.root_row().value();
  d.corrupt_store();
  // Removes the device's record of the vault's root, so the rebuild has no identity to keep. The
  // old root was read beforehand because it can't be looked up after this.
  d.forget_root_row();
  testing::LogCapture log;

  auto rebuilt = d.rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, Json("NewIdentity"));
  const auto after = d.root_row().value();
  EXPECT_NE(after.root, before.root);
  EXPECT_EQ(d.generation_of(d.id), after.generation);
  EXPECT_TRUE(d.enabled(d.id));
  // The relay started with one root and nothing removes it, so the new lineage brings the count to
  // two.
  EXPECT_EQ(d.relay_roots(), 2u) << "a new root beside the old one";
  EXPECT_TRUE(d.holds_generation_key(d.id));
  EXPECT_TRUE(d.holds_history_key(d.id));
  EXPECT_EQ(log.count(kRebuildNewLineageWarning), 1u);
  EXPECT_TRUE(d.own.round_pending(d.id));
}

// Stops a first enable partway, then damages the store. The root claimed by then is recorded in
// the pending transition, and the rebuild has to take it from there instead of founding another.
TEST(RebuildVault, AnInterruptedFirstEnableKeepsTheRootItClaimed) {
  RepairDevice d(false);
  {
    // The lock on the relay client ends with this block, so it is not held while the rebuild runs.
    auto client = d.relay_client().lock();
    ASSERT_TRUE(client);
    const Key32 key = d.wrapping();
    auto stopped = unlock_vault_keys(
        UnlockContext{**client, *d.state<SyncDb>(), *d.account_store(), *d.state<UnlockedKeys>(), d.random, {},
                      [](UnlockStep step) -> Result<void> {
                        // Failing at this step leaves the enable unfinished after the keys are
                        // published; the other steps return success and let it proceed.
                        if (step == UnlockStep::KeysPublished) return std::unexpected(AppError::sync("stopped"));
                        return {};
                      }},
        d.id, key.view());
    ASSERT_FALSE(stopped);
  }
  const auto staged = d.pending();
  ASSERT_TRUE(staged);
  // Points into staged, which therefore has to live until the root comparison below.
  const auto* first = std::get_if<transition::Enable>(&staged->transition);
  ASSERT_NE(first, nullptr);
  d.corrupt_store();
  testing::LogCapture log;

  auto rebuilt = d.rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, Json("KeptIdentity"));
  EXPECT_EQ(d.root_of(d.id), first->publish.root);
  EXPECT_EQ(d.relay_roots(), 1u) << "no second root";
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(log.count(kRebuildClaimedRootLog), 1u);
  EXPECT_TRUE(d.own.round_pending(d.id));
}

TEST(RebuildVault, ForgettingARootRowKeepsRefusedLineagesAnotherVaultStillNeeds) {
  RepairDevice d;
  const auto row = d.root_row().value();
  const std::string other = d.add_vault("other");
  // A copy of the row under another vault's id gives two local vaults that name the same root.
  auto shared = row;
  shared.local_vault_id = other;
  ASSERT_TRUE(set_vault_root(*d.account_store(), shared));
  ASSERT_TRUE(refuse_lineage(*d.account_store(), d.id, row.root, LineageArtifact{Founded{Id16{0x09}}}, std::nullopt));
  const auto refused = d.rows_of("refused_lineage");
  // Guards the comparison below, which would hold trivially if no refusal had been stored.
  ASSERT_GT(refused, 0);

  ASSERT_TRUE(forget_vault_root_row(*d.account_store(), d.id));
  EXPECT_FALSE(d.root_row());
  EXPECT_EQ(d.rows_of("refused_lineage"), refused) << "the other vault still names the root";

  // This was the last row naming the root, so the refused lineages go with it. Repeating the call
  // afterwards must still succeed.
  ASSERT_TRUE(forget_vault_root_row(*d.account_store(), other));
  EXPECT_EQ(d.rows_of("vault_roots"), 0);
  EXPECT_EQ(d.rows_of("refused_lineage"), 0);
  EXPECT_TRUE(forget_vault_root_row(*d.account_store(), other)) << "no row is no error";
}

TEST(SyncStoreUnreadable, OnlyTheStoresOwnDamageCounts) {
  // Built through the marking function, because the bare SQLite failure is not what the check is
  // meant to recognise.
  const AppError corrupt = mark_sync_store_damage(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
  struct Case {
    std::string name;
    AppError error;
    bool unreadable;
  };
  // Passing through store_damage is not enough to count: a full disk, a busy or locked database
  // and a poisoned lock all stay false, since none of them means that the file is damaged. A
  // traced error is judged by the error it wraps.
  const std::vector<Case> cases = {
      {"the store's damage error", corrupt, true},
      {"damage behind a trace wrapper", AppError::traced("t-1", corrupt), true},
      {"disk full", store_damage(sqlite::failure(sqlite::kFull, "database or disk is full")), false},
      {"database busy", store_damage(sqlite::failure(sqlite::kBusy, "database is locked")), false},
      {"database locked", store_damage(sqlite::failure(sqlite::kLocked, "database table is locked")), false},
      {"a poisoned lock", store_damage(AppError::sync("sync-db lock poisoned")), false},
      {"a plain failure", sqlite::failure(sqlite::kCorrupt - 1, "internal"), false},
      {"an outside error", AppError::sync("relay unreachable"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sync_store_unreadable(c.error), c.unreadable);
  }
}

}  // namespace
}  // namespace tovel::sync
