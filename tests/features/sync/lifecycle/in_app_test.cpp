// The in-app file commands of a vault with sync, run through the command harness against the
// vault's real sync store: refused before a file is touched when the store can't be read, nothing
// recorded for a vault that never synced, and a recorded delete or rename asking for a round.
#include <gtest/gtest.h>

#include <fstream>

#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/store/sqlite.hpp"
#include "support.hpp"

namespace tovel::lifecycle_testing {
namespace {

namespace fs = std::filesystem;

// Each test opens a real folder as a vault through open_vault and then shares the app's own SyncDb
// and SyncScheduler with the commands it invokes. What a test seeds through db() is therefore what
// a command finds, and a request made by a command shows up in round_asked().
class InAppLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread is stopped so that the rounds asked for stay queued where the test can see them.
    sync::stop_sync_thread(h.app());
    // The folder has to exist first, since fs::canonical fails on a missing path.
    fs::create_directories(h.root() / "Notes");
    root = fs::canonical(h.root() / "Notes");
    auto opened = h.invoke("open_vault", {{"path", root.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    id = opened.value["id"];
    // The watcher stands down: its batches would open the sync store again while a test spoils it.
    ASSERT_TRUE(watch::arm_vault_watch(h.app(), std::nullopt, h.root() / "config" / "config.toml"));
    // Opening activates the vault, which asks for its round; only the file commands' requests count here.
    auto state = h.app().states().get<sync::SyncScheduler>()->queue_lock().lock_ignoring_poison();
    // round_asked() looks for the id in both collections, so a request left over from opening
    // would pass for one made by a file command.
    state->pending.clear();
    state->requested.clear();
    for (const char* name : {"note.md", "other.md"}) std::ofstream(root / name) << "# " << name << "\n";
  }
  // The dereference relies on the app having a SyncDb in its managed state.
  sync::SyncDb& db() { return *h.app().states().get<sync::SyncDb>(); }
  // Spoiling writes to this path directly, and the never-synced test checks that nothing appears
  // at it.
  fs::path store_file() const { return h.root() / "data" / id / "sync.db"; }
  // Gives the vault a sync identity and puts note.md on page 1 and other.md on page 2, the numbers
  // later compared through page(). A failed ASSERT in here returns from this helper only, and the
  // calling test carries on.
  void make_synced() {
    sync::VaultId vault_id{};
    vault_id.fill(0xab);
    ASSERT_TRUE(sync::store_vault_id(db(), id, vault_id));
    seed_register(db(), id, "note.md", 1);
    seed_register(db(), id, "other.md", 2);
  }
  // Reads the queue under its lock and counts a round only when the id is in both pending and
  // requested.
  bool round_asked() {
    auto state = h.app().states().get<sync::SyncScheduler>()->queue_lock().lock_ignoring_poison();
    return state->pending.contains(id) && state->requested.contains(id);
  }
  testing::Reply delete_note() { return h.invoke("delete_file", {{"vaultId", id}, {"relPath", "note.md"}}); }

  testing::Harness h;
  fs::path root;
  std::string id;
};

// Both kinds of damage must surface as their own error kind while the note stays on disk. The note
// surviving the first pass is also what gives the second pass something to delete.
TEST_F(InAppLifecycle, AnUnreadableStoreRefusesTheDeleteAndKeepsTheNote) {
  struct Spoil {
    std::string_view kind;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Spoil> spoils{
      {"MoveSyncDataIncompatible",
       [](const fs::path& file) {
         // The extra row goes in through a separate connection to the same file, leaving a
         // readable database whose migration table lists version 9999.
         auto conn = sqlite::Connection::open(file, sqlite::kOpenReadWrite);
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->exec("INSERT INTO schema_migrations (version, name, applied_on, checksum) "
                                "VALUES (9999, 'from_a_newer_build', '2030-01-01T00:00:00Z', '0')"));
       }},
      {"MoveSyncDataCorrupt",
       [](const fs::path& file) {
         // SQLite could replay a leftover -wal over the new bytes, so the side files go first. The
         // 8192 bytes of x then stand alone and lack the header that SQLite requires.
         for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       }},
  };
  for (const auto& spoil : spoils) {
    SCOPED_TRACE(spoil.kind);
    // The empty suffix names the database itself. Without this removal, the 9999 row from the
    // first pass would still be in the store when the second begins.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(store_file().string() + side);
    make_synced();
    // An open connection could go on serving the old state, so it is closed to make the command
    // open the spoiled file.
    ASSERT_TRUE(db().close_vault_connection(id));
    spoil.apply(store_file());
    auto refused = delete_note();
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["kind"], spoil.kind) << refused.value.dump();
    EXPECT_TRUE(fs::exists(root / "note.md"));
    EXPECT_FALSE(round_asked());
  }
}

// make_synced() is not called, so no store exists beforehand. The check on store_file() shows that
// the delete does not create one as a side effect.
TEST_F(InAppLifecycle, AVaultThatNeverSyncedDeletesAndRecordsNothing) {
  auto deleted = delete_note();
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(root / "note.md"));
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_FALSE(round_asked());
}

TEST_F(InAppLifecycle, ARecordedDeleteTombstonesRetiresTheQuestionAndAsksForARound) {
  make_synced();
  ASSERT_TRUE(sync::ask_identity_question(db(), id, "note.md", page(1)));
  ASSERT_TRUE(sync::ask_identity_question(db(), id, "other.md", page(2)));
  // Shows that seeding and asking the questions queue no round, which ties the request seen at the
  // end to the delete.
  ASSERT_FALSE(round_asked());

  auto deleted = delete_note();
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(root / "note.md"));
  auto reg = register_at(db(), id, "note.md");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->deleted);
  EXPECT_FALSE(register_at(db(), id, "other.md")->deleted);
  auto questions = sync::unruled_identity_questions(db(), id);
  ASSERT_TRUE(questions);
  ASSERT_EQ(questions->size(), 1u);
  EXPECT_EQ(questions->front().first, "other.md");
  EXPECT_TRUE(round_asked());
}

TEST_F(InAppLifecycle, ARenameMovesTheRegisterWithAPendingMove) {
  make_synced();
  // The new name carries no extension, yet the file is expected at renamed.md.
  auto renamed = h.invoke("rename_file", {{"vaultId", id}, {"relPath", "note.md"}, {"newName", "renamed"},
                                          {"quiesced", true}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_TRUE(fs::exists(root / "renamed.md"));
  EXPECT_FALSE(register_at(db(), id, "note.md"));
  auto moved = register_at(db(), id, "renamed.md");
  ASSERT_TRUE(moved);
  // The page id follows the file to its new path, so the rename is not recorded as a delete plus a
  // new page.
  EXPECT_EQ(moved->page, page(1));
  // The entry is the old path without the " marked" suffix, meaning that no content mark is stored
  // with the move.
  EXPECT_EQ(pending_moves(db(), id), (std::set<std::string>{"note.md"}));
  EXPECT_TRUE(round_asked());
}

TEST_F(InAppLifecycle, AFolderRenameMovesEveryNoteBelowIt) {
  make_synced();
  fs::create_directories(root / "sub" / "deep");
  for (const char* rel : {"sub/a.md", "sub/deep/b.md"}) std::ofstream(root / rel) << "# note\n";
  seed_register(db(), id, "sub/a.md", 3);
  seed_register(db(), id, "sub/deep/b.md", 4);
  auto renamed = h.invoke("rename_folder", {{"vaultId", id}, {"relPath", "sub"}, {"newName", "moved"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  // Only the leading folder is swapped: sub/deep/b.md becomes moved/deep/b.md and stays bound to
  // page 4.
  EXPECT_EQ(registry_path_of(db(), id, 3), std::optional<std::string>("moved/a.md"));
  EXPECT_EQ(registry_path_of(db(), id, 4), std::optional<std::string>("moved/deep/b.md"));
  EXPECT_FALSE(register_at(db(), id, "sub/a.md"));
  EXPECT_EQ(pending_moves(db(), id), (std::set<std::string>{"sub/a.md", "sub/deep/b.md"}));
  // note.md lies outside the renamed folder and must keep its register.
  EXPECT_EQ(register_at(db(), id, "note.md")->page, page(1));
  EXPECT_TRUE(round_asked());
}

}  // namespace
}  // namespace tovel::lifecycle_testing

