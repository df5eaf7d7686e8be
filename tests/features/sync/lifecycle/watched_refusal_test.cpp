// The watcher's recording refuses rather than writing unlocked or without this device's actor.
#include <gtest/gtest.h>

#include "features/sync/account/store.hpp"
#include "features/sync/lifecycle/watched.hpp"
#include "harness/harness.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace tovel::lifecycle_testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVault = "00112233445566aa";

// Runs the same removal with the actor missing, with the lock missing and with both present. Each
// refusing case lacks exactly one condition, which ties its message to that condition.
TEST(WatchedLifecycleGate, RecordsOnlyWithTheActorAndTheManagedFileWriteLock) {
  struct Case {
    std::string_view name;
    bool account_usable;
    bool lock_managed;
    std::string_view error;  // empty: recorded
  };
  const std::vector<Case> cases{
      {"NoActor", false, true, "account DB unavailable"},
      {"NoLock", true, false, "no file write lock is managed; refusing an unlocked lifecycle transition"},
      {"Recorded", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, store and app are rebuilt for each case, so a lock or account from one cannot
    // satisfy the next.
    testing::TempDir dir("tovel-lifecycle-gate");
    const fs::path root = dir.path() / "vault";
    fs::create_directories(root);
    auto exhaustion = std::make_shared<ExhaustionState>();
    sync::SyncDb db(dir.path() / "data", exhaustion, false);
    seed_register(db, kVault, "a.md", 1);
    const auto before = *register_at(db, kVault, "a.md");

    AppHandle app("test", std::make_shared<testing::RecordingSink>());
    // An AccountStore is managed in both branches. The unusable one is built from nullopt, so the
    // refusal comes from the account database and not from an absent state object.
    app.states().manage(c.account_usable ? sync::AccountStore::open(dir.path() / "data", exhaustion, nullptr)
                                         : std::make_shared<sync::AccountStore>(std::nullopt, exhaustion, nullptr));
    if (c.lock_managed) app.states().manage(std::make_shared<FileWriteLock>());

    // a.md is never created under root, so the disk does not contradict the removal.
    const watch::ChangeList changes{{watch::Removal{"a.md", false}}, false};
    auto recorded = sync::record_watched_lifecycle(app, db, kVault, root, changes);
    if (c.error.empty()) {
      ASSERT_TRUE(recorded) << recorded.error().message();
      EXPECT_TRUE(register_at(db, kVault, "a.md")->deleted);
    } else {
      ASSERT_FALSE(recorded);
      EXPECT_NE(recorded.error().message().find(c.error), std::string::npos) << recorded.error().message();
      // Equality covers clock and actor too, so a refusal must leave the register entirely
      // unwritten.
      EXPECT_EQ(*register_at(db, kVault, "a.md"), before);
    }
  }
}

}  // namespace
}  // namespace tovel::lifecycle_testing
