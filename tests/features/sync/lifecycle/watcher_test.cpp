// Notes deleted and renamed behind the program's back, with the real watcher running on a synced
// vault: the watch batch records them in the sync store before it asks for the vault's round.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "features/files/context.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "support.hpp"

namespace tovel::lifecycle_testing {
namespace {

namespace fs = std::filesystem;

// What the store held each time the watch batch asked for a round.
struct RoundAsks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, bool>> seen;  // (tombstone at gone.md, register moved to new.md)
};

TEST(WatchedLifecycle, OutsideDeleteAndRenameAreRecordedBeforeTheRoundIsAsked) {
  testing::Harness h;
  sync::stop_sync_thread(h.app());
  fs::create_directories(h.root() / "Notes");
  const fs::path root = fs::canonical(h.root() / "Notes");
  for (const char* name : {"gone.md", "old.md"}) std::ofstream(root / name) << "# " << name << "\n";
  const std::string id = *vaults::vault_id_for_path(root);
  auto& db = *h.app().states().get<sync::SyncDb>();
  // The slot is wrapped before the watcher runs, so no batch reads it while it changes.
  auto asks = std::make_shared<RoundAsks>();
  auto notes = h.app().states().get<files::NoteServices>();
  ASSERT_TRUE(notes && notes->note_vault_changed);
  notes->note_vault_changed = [asks, &db, id, ask = notes->note_vault_changed](std::string_view vault) {
    auto gone = sync::page_register(db, id, "gone.md");
    auto moved = sync::page_register(db, id, "new.md");
    // The ask goes first, so a test woken by the record below finds the vault already queued.
    ask(vault);
    {
      std::lock_guard lock(asks->mutex);
      asks->seen.emplace_back(gone && *gone && (*gone)->deleted, moved && *moved && (*moved)->page == page(2));
    }
    asks->changed.notify_all();
  };

  sync::VaultId vault_id{};
  vault_id.fill(0xcd);
  ASSERT_TRUE(sync::store_vault_id(db, id, vault_id));
  seed_register(db, id, "gone.md", 1);
  seed_register(db, id, "old.md", 2);
  auto opened = h.invoke("open_vault", {{"path", root.string()}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  ASSERT_EQ(opened.value["id"], id);
  {
    auto state = h.app().states().get<sync::SyncScheduler>()->queue_lock().lock_ignoring_poison();
    state->pending.clear();
    state->requested.clear();
  }

  {
    std::lock_guard lock(asks->mutex);
    asks->seen.clear();
  }
  fs::remove(root / "gone.md");
  fs::rename(root / "old.md", root / "new.md");

  std::unique_lock lock(asks->mutex);
  // A hang guard only: the watcher's batches come within its debounce.
  const bool both = asks->changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::ranges::any_of(asks->seen, [](const auto& s) { return s.first && s.second; });
  });
  ASSERT_TRUE(both) << "round asks seen: " << asks->seen.size();
  // Already the first ask found the store changed.
  EXPECT_TRUE(asks->seen.front().first || asks->seen.front().second);
  lock.unlock();

  EXPECT_FALSE(register_at(db, id, "old.md"));
  EXPECT_EQ(pending_moves(db, id), (std::set<std::string>{"old.md"}));
  auto actor = h.app().states().get<sync::AccountStore>()->device_actor_id();
  ASSERT_TRUE(actor);
  EXPECT_EQ(register_at(db, id, "gone.md")->actor, *actor);
  auto state = h.app().states().get<sync::SyncScheduler>()->queue_lock().lock_ignoring_poison();
  EXPECT_TRUE(state->pending.contains(id));
}

}  // namespace
}  // namespace tovel::lifecycle_testing
