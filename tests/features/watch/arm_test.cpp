// Arming the watcher and what it delivers for real changes in temporary folders. Deliveries are waited
// for on a condition with a generous bound, never with a fixed sleep.

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "watch_fixture.hpp"

namespace tovel::watch::test {
namespace {

using testing::spit;

// Arms the real file watcher on temporary folders, changes files there and checks the batches that
// arrive. WatchApp holds the application, the watch state and a log that collects batches from the
// watcher's thread; tests wait on that log for a condition and then examine a snapshot. The
// WatchArm tests follow the generation, which grows by one with each successful arm and is stamped
// on the batches, along with the map of observed files and the announced moves. The WatchDelivery
// tests arm on a vault in SetUp and look at the events themselves. Renames go through a call that
// throws on failure, so a failed step ends the test at once.
void rename_or_fail(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

TEST(WatchArm, WithoutVaultWatchesTheConfigurationFolderAndTheInbox) {
  WatchApp w;
  ASSERT_TRUE(w.arm());
  EXPECT_EQ(w.state->generation.load(), 1u);
  EXPECT_FALSE(w.state->observed.lock().value()->has_value());
  EXPECT_TRUE(fs::is_directory(w.inbox()));
  // Masking with perms::all and comparing for equality demands exactly 0700, with no access for
  // group or others.
  EXPECT_EQ(fs::status(w.inbox()).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    // The block gives the lock back before the files change.
    auto slot = w.state->watcher.lock();
    ASSERT_TRUE(slot && **slot);
    // One watch for the configuration folder and one for the inbox, so the vault folder has none.
    EXPECT_EQ((**slot)->backend->watch_count(), 2u);
  }
  spit(w.config_path(), "version = 1\n");
  spit(w.inbox() / "c1.json", "{}");
  spit(w.vault_root() / "not-watched.md", "x");
  // Waits for both names over all batches, since the two changes may arrive together or apart.
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) {
    return any_batch_names(b, w.config_path()) && any_batch_names(b, w.inbox() / "c1.json");
  }));
  const auto batches = w.log.snapshot();
  EXPECT_FALSE(any_batch_names(batches, w.vault_root() / "not-watched.md"));
  EXPECT_EQ(batches.front().generation, 1u);
  EXPECT_FALSE(batches.front().vault_id.has_value());
}

// Events carry real folder names, so a configuration path given through a link or relative to the
// working directory must be resolved, or a change would not be matched with it.
TEST(WatchArm, ConfigurationFileThroughRelativeOrSymlinkedFolderIsRecognised) {
  WatchApp w;
  fs::create_directories(w.root / "real-config");
  fs::create_directory_symlink(w.root / "real-config", w.root / "linked-config");
  const fs::path through_link = w.root / "linked-config" / "config.toml";
  EXPECT_EQ(recognised_config_path(through_link), w.root / "real-config" / "config.toml");
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored below before anything
  // else runs. The checks in between are non-fatal and cannot skip that.
  fs::current_path(w.root / "linked-config");
  EXPECT_EQ(recognised_config_path("config.toml"), w.root / "real-config" / "config.toml");
  EXPECT_EQ(recognised_config_path("../linked-config/config.toml"), w.root / "real-config" / "config.toml");
  fs::current_path(cwd);
  // A folder that does not exist cannot be resolved, and the path comes back as it was given.
  EXPECT_EQ(recognised_config_path(w.root / "missing" / "config.toml"), w.root / "missing" / "config.toml");

  ASSERT_TRUE(arm_vault_watch(*w.app, std::nullopt, through_link));
  spit(through_link, "version = 1\n");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return !b.empty(); }));
  const auto batches = w.log.snapshot();
  // The file was written through the link, yet the batch names the real folder, both as its
  // configuration path and in its events.
  EXPECT_EQ(batches.front().config_path, w.root / "real-config" / "config.toml");
  EXPECT_TRUE(any_batch_names(batches, batches.front().config_path));
}

TEST(WatchArm, MissingVaultRootFailsAndThePreviousWatcherStillDelivers) {
  WatchApp w;
  ASSERT_TRUE(w.arm());
  // A failed arm must leave everything in place: the generation stays 1, and the old watcher goes
  // on delivering under it. Replacing the watcher before the new one is ready would break this.
  auto failed = w.arm("v1", w.root / "no-such-vault");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: filesystem watch setup failed: PathNotFound");
  EXPECT_EQ(w.state->generation.load(), 1u);
  spit(w.config_path(), "version = 1\n");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, w.config_path()); }));
  EXPECT_EQ(w.log.snapshot().front().generation, 1u);
}

TEST(WatchArm, RefusedInotifyInstanceFailsTheArmWithItsClass) {
  WatchOptions options;
  // Makes the arm behave as if the system had no inotify instance left, without using them up.
  options.refuse_inotify = [] { return true; };
  WatchApp w(std::move(options));
  auto failed = w.arm("v1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: filesystem watch setup failed: Io(TooManyOpenFiles)");
  // With no earlier watcher there is nothing to keep, so the generation stays 0 and the slot
  // empty.
  EXPECT_EQ(w.state->generation.load(), 0u);
  EXPECT_FALSE(**w.state->watcher.lock());
}

TEST(WatchArm, ReArmingTheSameVaultAdvancesTheGenerationByOneAndRebuildsTheMap) {
  WatchApp w;
  spit(w.vault_root() / "a.md", "a");
  ASSERT_TRUE(w.arm("v1"));
  const auto g1 = w.state->generation.load();
  {
    auto observed = w.state->observed.lock();
    ASSERT_TRUE(observed && **observed);
    EXPECT_EQ((**observed)->generation, g1);
    // One entry for a.md, which was there before the arm.
    EXPECT_EQ((**observed)->by_path.size(), 1u);
  }
  spit(w.vault_root() / "b.md", "b");
  // b.md must be delivered before the second arm, so that a batch with the old generation exists
  // to compare with.
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, w.vault_root() / "b.md"); }));
  const auto first = w.log.snapshot().front();
  EXPECT_EQ(first.generation, g1);

  ASSERT_TRUE(w.arm("v1"));
  EXPECT_EQ(w.state->generation.load(), g1 + 1);
  {
    auto observed = w.state->observed.lock();
    ASSERT_TRUE(observed && **observed);
    EXPECT_EQ((**observed)->generation, g1 + 1);
    // Read again from disk: a.md and b.md are both in the new map.
    EXPECT_EQ((**observed)->by_path.size(), 2u);
  }
  // The old watcher's cell keeps its generation; the new watcher's batches carry the new one.
  EXPECT_EQ(first.cell->load(), g1);
  // Drops the old watcher's batches, so the wait below can be met just by new ones.
  w.log.clear();
  spit(w.vault_root() / "c.md", "c");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, w.vault_root() / "c.md"); }));
  EXPECT_EQ(w.log.snapshot().back().generation, g1 + 1);
}

TEST(WatchArm, ArmEmptiesAnnouncedMovesAndClearsTheNotice) {
  WatchApp w;
  spit(w.vault_root() / "a.md", "a");
  announce_move(*w.state, "v1", w.vault_root(), "a.md", "b.md");
  announce_move(*w.state, "v1", w.vault_root(), "gone.md", "x.md");  // no source: nothing announced
  announce_move(*w.state, "v1", w.vault_root(), "a.md", "c.md");     // replaces the earlier one
  {
    auto moves = w.state->announced_moves.lock();
    ASSERT_EQ((*moves)->size(), 1u);
    // An announcement stores the source's device and inode, which needs the file to exist at that
    // moment. That is why the move of gone.md left no entry.
    const auto id = *file_identity_of(w.vault_root() / "a.md");
    // Three calls leave one entry: the second had no source, and the third took the place of the
    // first, as both start at a.md.
    EXPECT_EQ((*moves)->front(), (AnnouncedMove{"v1", "a.md", "c.md", id.dev, id.ino}));
  }
  // Vault and old path must both match, so another vault's withdrawal leaves the entry alone.
  withdraw_move(*w.state, "v2", "a.md");
  EXPECT_EQ((*w.state->announced_moves.lock())->size(), 1u);
  withdraw_move(*w.state, "v1", "a.md");
  EXPECT_TRUE((*w.state->announced_moves.lock())->empty());

  // Puts back an announcement, and then a notice for another vault, so that the arm has both to
  // clear.
  announce_move(*w.state, "v1", w.vault_root(), "a.md", "b.md");
  **w.state->degraded_vault.lock() = "v0";
  ASSERT_TRUE(w.arm("v1"));
  EXPECT_TRUE((*w.state->announced_moves.lock())->empty());
  EXPECT_FALSE((*w.state->degraded_vault.lock())->has_value());
}

TEST(WatchArm, VaultSlotsRecordAndWithdrawAnnouncements) {
  WatchApp w;
  vaults::VaultServices services;
  // Fills the function slots through which the vault code reaches the watcher, so the calls below
  // test the wiring and not just the functions behind it.
  connect_vault_services(*w.app, services, w.state);
  ASSERT_TRUE(services.expect_folder_rename && services.drop_expected_folder_rename);
  // The numbers are stored as passed, with no look at the disk: neither folder exists.
  services.expect_folder_rename("v1", "Folder", "folder", 5, 6);
  EXPECT_EQ(**w.state->announced_moves.lock(), (std::vector<AnnouncedMove>{{"v1", "Folder", "folder", 5, 6}}));
  services.drop_expected_folder_rename("v1", "Folder");
  EXPECT_TRUE((*w.state->announced_moves.lock())->empty());
  ASSERT_TRUE(services.arm_vault_watch);
  ASSERT_TRUE(services.arm_vault_watch(std::pair{std::string("v1"), w.vault_root()}, w.config_path()));
  EXPECT_EQ((*w.state->observed.lock())->value().vault_id, "v1");
  auto refused = services.arm_vault_watch(std::pair{std::string("v2"), w.root / "missing"}, w.config_path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io error: filesystem watch setup failed: PathNotFound");
  ASSERT_TRUE(services.arm_vault_watch(std::nullopt, w.config_path()));
  EXPECT_FALSE((*w.state->observed.lock())->has_value());
  // Three arms, one of them refused: 1 after v1, unchanged by v2, 2 after closing the vault.
  EXPECT_EQ(w.state->generation.load(), 2u);
}

TEST(WatchArm, ABatchThatReArmsTheWatcherDoesNotWaitForItself) {
  WatchApp w;
  ASSERT_TRUE(w.arm());
  // Atomic because the handler runs on the watcher's thread while the test reads the count.
  std::atomic<int> rearmed{0};
  w.state->set_batch_handler([&](const WatchHandlerContext& ctx, const WatchBatch& batch) {
    // A configuration reload that closes the active vault arms again from the batch's own thread.
    if (ctx.generation_cell->load() == 1 && arm_vault_watch(*w.app, std::nullopt, w.config_path())) ++rearmed;
    // Logged after the re-arm, so once the wait below sees a batch, the count and the generation
    // are final. The check for generation 1 above keeps later batches from arming again. An arm
    // that waited for the old watcher's thread would hang here, since it is called from that
    // thread.
    w.log.add(ctx, batch);
  });
  spit(w.config_path(), "version = 1\n");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return !b.empty(); }));
  EXPECT_EQ(rearmed.load(), 1);
  EXPECT_EQ(w.state->generation.load(), 2u);
  // The watcher that was armed from inside the handler must itself deliver.
  spit(w.inbox() / "c.json", "{}");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, w.inbox() / "c.json"); }));
  EXPECT_EQ(w.log.snapshot().back().generation, 2u);
}

TEST(WatchArm, ShutdownStopsTheWatcherAndRefusesNewMonitors) {
  WatchApp w;
  ASSERT_TRUE(w.arm("v1"));
  w.set_active("v1");
  shutdown_watch(*w.app);
  EXPECT_FALSE(**w.state->watcher.lock());
  // After shutdown a monitor is refused, so no new thread outlives the application.
  EXPECT_FALSE(w.state->start_monitor([] {}));
}

// ---- What real changes deliver --------------------------------------------------------------------

class WatchDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the arm, so its creation is not among the delivered events.
    spit(w.vault_root() / "a.md", "a");
    ASSERT_TRUE(w.arm("v1"));
  }
  fs::path v(const char* rel) const { return w.vault_root() / rel; }
  // Static, because it is called to initialise the member w while the fixture is still being
  // built.
  static WatchOptions patient() {
    // A full second of quiet before a batch goes out, so that the steps of one save never split
    // across batches even on a loaded machine.
    WatchOptions options;
    options.timings.timeout = std::chrono::milliseconds(1000);
    options.timings.max_wait = std::chrono::milliseconds(10'000);
    return options;
  }
  WatchApp w{patient()};
};

TEST_F(WatchDelivery, RenameIsOneNameChangeWithBothPaths) {
  rename_or_fail(v("a.md"), v("b.md"));
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) {
    return any_batch_has(b, EventKind::Modify, EventDetail::NameBoth, {v("a.md"), v("b.md")});
  }));
  // The two halves of a rename are joined into one event, and the old name must not be reported a
  // second time by itself.
  EXPECT_FALSE(any_batch_has(w.log.snapshot(), EventKind::Modify, EventDetail::NameFrom, {v("a.md")}));
}

TEST_F(WatchDelivery, NoteMovedOutOfTheTreeIsANameChangeWithTheOldPathOnly) {
  // The target lies outside the vault, so no second half arrives to pair with, and the event keeps
  // the old path alone.
  rename_or_fail(v("a.md"), w.root / "outside.md");
  ASSERT_TRUE(w.log.wait_until(
      [&](const auto& b) { return any_batch_has(b, EventKind::Modify, EventDetail::NameFrom, {v("a.md")}); }));
}

TEST_F(WatchDelivery, FolderRenamedRightAfterCreationStillReportsWhatAppearsInIt) {
  fs::create_directory(v("s"));
  // Inotify watches single folders and not trees, so the rename can come before "s" has its own
  // watch. A watcher that then looked for "s" would miss the folder and what appears in it.
  rename_or_fail(v("s"), v("t"));
  spit(v("t/x.md"), "x");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, v("t/x.md")); }));
  // Later changes below the renamed folder are reported under its new name.
  w.log.clear();
  spit(v("t/y.md"), "y");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, v("t/y.md")); }));
  // A watch stays on the folder through a rename, so its recorded path must be updated, or y.md
  // would appear below "s".
  EXPECT_FALSE(any_batch_names(w.log.snapshot(), v("s/y.md")));
}

TEST_F(WatchDelivery, FileCreatedAtOnceInsideANewFolderIsReported) {
  // Both levels and the file may exist before a watch on "n" is in place. Their creation then
  // raises no event there, and the file has to be found by looking into the new folder.
  fs::create_directories(v("n/deep"));
  spit(v("n/deep/x.md"), "x");
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, v("n/deep/x.md")); }));
  EXPECT_TRUE(any_batch_has(w.log.snapshot(), EventKind::Create, EventDetail::Folder, {v("n")}));
}

TEST_F(WatchDelivery, EditorStyleSaveArrivesAsOneBatch) {
  // The text goes to a temporary file that is then renamed over the note, so a.md changes without
  // a write to it.
  const fs::path tmp = v(".tovel-write-abc123");
  spit(tmp, "new text");
  rename_or_fail(tmp, v("a.md"));
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) {
    return any_batch_has(b, EventKind::Modify, EventDetail::NameBoth, {tmp, v("a.md")});
  }));
  const auto batches = w.log.snapshot();
  // Exactly one batch: the creation of the temporary file and the rename stay together for whoever
  // interprets the save.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(has_event(batches[0], EventKind::Create, EventDetail::File, {tmp}));
}

TEST_F(WatchDelivery, VimStyleSaveArrivesAsOneBatch) {
  rename_or_fail(v("a.md"), v("a.md~"));
  spit(v("a.md"), "new text");
  fs::remove(v("a.md~"));
  // Waits for the removal of the backup, the last of the three steps, so that the others are due
  // by then too.
  ASSERT_TRUE(w.log.wait_until(
      [&](const auto& b) { return any_batch_has(b, EventKind::Remove, EventDetail::File, {v("a.md~")}); }));
  const auto batches = w.log.snapshot();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(has_event(batches[0], EventKind::Modify, EventDetail::NameBoth, {v("a.md"), v("a.md~")}));
  // a.md is first the source of a rename and then a new file, and both facts must survive in the
  // batch.
  EXPECT_TRUE(has_event(batches[0], EventKind::Create, EventDetail::File, {v("a.md")}));
}

TEST(WatchArm, VaultRootReachedThroughASymlinkIsWatchedButLinksBelowItAreNot) {
  WatchApp w;
  fs::create_directories(w.root / "elsewhere");
  fs::create_directories(w.root / "outside");
  fs::create_directory_symlink(w.root / "elsewhere", w.root / "linked-vault");
  fs::create_directory_symlink(w.root / "outside", w.root / "elsewhere" / "out");
  ASSERT_TRUE(w.arm("v1", w.root / "linked-vault"));
  // Written before a.md, so its change comes first and has had its chance to appear when the wait
  // ends.
  spit(w.root / "outside" / "x.md", "x");  // inside the vault only through the link "out"
  spit(w.root / "linked-vault" / "a.md", "a");
  // The vault keeps the name it was armed with, here the link, unlike the configuration folder,
  // whose link is resolved.
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) { return any_batch_names(b, w.root / "linked-vault" / "a.md"); }));
  EXPECT_FALSE(any_batch_names(w.log.snapshot(), w.root / "linked-vault" / "out" / "x.md"));
}

TEST_F(WatchDelivery, UnlinkHardLinkAndSymlinkAreReported) {
  fs::create_hard_link(v("a.md"), v("hard.md"));
  fs::create_symlink(v("a.md"), v("soft.md"));
  // The content lives on through hard.md and soft.md now points nowhere, yet a.md counts as
  // removed and both links as created files.
  fs::remove(v("a.md"));
  ASSERT_TRUE(w.log.wait_until([&](const auto& b) {
    return any_batch_has(b, EventKind::Remove, EventDetail::File, {v("a.md")}) &&
           any_batch_has(b, EventKind::Create, EventDetail::File, {v("hard.md")}) &&
           any_batch_has(b, EventKind::Create, EventDetail::File, {v("soft.md")});
  }));
}

}  // namespace
}  // namespace tovel::watch::test
