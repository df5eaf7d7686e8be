// Degraded episodes on an injected clock. The monitor's sleeps move the fake clock forward and run the
// test's scripted steps (further error batches, a change of active vault, an activation) when the
// fake time reaches them, so nothing here waits on wall-clock time.

#include <gtest/gtest.h>

#include <map>

#include "kernel/store/cache_db.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/log_capture.hpp"
#include "watch_fixture.hpp"

namespace tovel::watch::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class ScriptedTime {
 public:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  // Runs `step` on the sleeping thread once the fake time (since the start) reaches `when`.
  void at(std::chrono::milliseconds when, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    script_.emplace(when, std::move(step));
  }
  void sleep(nanoseconds d) {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    const nanoseconds target = elapsed() + d;
    while (!script_.empty() && script_.begin()->first <= target) {
      auto node = script_.extract(script_.begin());
      if (node.key() > elapsed()) clock->advance(node.key() - elapsed());
      lock.unlock();
      node.mapped()();
      lock.lock();
    }
    if (target > elapsed()) clock->advance(target - elapsed());
  }
  nanoseconds elapsed() const { return clock->steady_now().time_since_epoch(); }
  std::vector<nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::multimap<nanoseconds, std::function<void()>> script_;
  std::vector<nanoseconds> sleeps_;
};

WatchOptions scripted(ScriptedTime& time) {
  WatchOptions options;
  options.clock = time.clock;
  options.sleep = [&time](nanoseconds d) { time.sleep(d); };
  return options;
}

class Episodes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(other_root());
    ASSERT_TRUE(w.arm("v1"));
    w.set_active("v1");
  }
  void enter() { enter_degraded_episode(*w.app, std::string("v1"), w.vault_root()); }
  // The monitors end by themselves: every sleep moves the fake clock forward.
  void finish() {
    w.state->join_monitors();
    w.collect_events();
  }
  fs::path other_root() const { return w.root / "vault2"; }
  std::optional<std::string> degraded() { return **w.state->degraded_vault.lock(); }
  bool episode_recorded() { return (*w.state->episode.lock())->has_value(); }

  ScriptedTime time;
  testing::LogCapture logs;
  WatchApp w{scripted(time)};
};

TEST_F(Episodes, ErrorBatchesCloseTogetherMakeOneMonitorOneReconcileAndOneReArm) {
  std::optional<std::string> notice_during;
  bool map_during = true;
  time.at(100ms, [&] {
    // Read while the episode runs (on the monitor's thread, so the monitor cannot be ahead).
    notice_during = degraded();
    map_during = (*w.state->observed.lock())->has_value();
    enter();
  });
  time.at(200ms, [&] { enter(); });
  enter();
  finish();
  EXPECT_EQ(notice_during, "v1");
  EXPECT_FALSE(map_during);
  EXPECT_EQ(w.state->monitors_started(), 1u);
  EXPECT_EQ(w.vault_changed_all("v1"), 1u);
  // The reconcile follows 600 ms after the last error batch, on the monitor's 200 ms polls.
  EXPECT_EQ(time.elapsed(), 800ms);
  for (auto s : time.sleeps()) EXPECT_LE(s, nanoseconds(200ms));
  EXPECT_EQ(w.state->generation.load(), 2u);
  EXPECT_EQ(w.state->rearm_count.load(), 1u);
  EXPECT_FALSE(episode_recorded());
  EXPECT_FALSE(degraded().has_value());  // the successful re-arm clears the notice
  auto observed = w.state->observed.lock();
  ASSERT_TRUE(**observed);
  EXPECT_EQ((**observed)->generation, 2u);
}

TEST_F(Episodes, VaultNoLongerActiveEndsTheEpisodeWithoutReconcileOrReArm) {
  time.at(300ms, [&] { w.set_active("v2"); });
  enter();
  finish();
  EXPECT_EQ(w.vault_changed_all("v1"), 0u);
  EXPECT_EQ(w.state->generation.load(), 1u);
  EXPECT_FALSE(episode_recorded());
  EXPECT_EQ(degraded(), "v1");  // the notice stays until the next arm
  ASSERT_TRUE(w.arm("v2", other_root()));
  EXPECT_FALSE(degraded().has_value());
}

TEST_F(Episodes, BusyActiveVaultIsRetriedThreeTimesThenCountsAsDifferent) {
  auto held = w.active->lock();
  ASSERT_TRUE(held);
  enter();
  finish();
  const auto sleeps = time.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), nanoseconds(600ms)), 3);
  EXPECT_EQ(w.vault_changed_all("v1"), 0u);
  EXPECT_EQ(w.state->generation.load(), 1u);
  EXPECT_FALSE(episode_recorded());
}

TEST_F(Episodes, TheFourthEpisodeAfterOneArmReconcilesWithoutReArming) {
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    enter();
    finish();
    EXPECT_EQ(w.vault_changed_all("v1"), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(w.state->generation.load(), 4u);  // the arm and three re-arms
  EXPECT_EQ(w.state->rearm_count.load(), 3u);
  const auto spent = logs.matching("the watch re-arm budget is spent; the vault stays degraded with its notice");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_NE(spent[0].find("attempts=3"), std::string::npos) << spent[0];
  EXPECT_EQ(degraded(), "v1");
  // An arm by the application gives the budget back.
  ASSERT_TRUE(w.arm("v1"));
  EXPECT_EQ(w.state->rearm_count.load(), 0u);
}

TEST_F(Episodes, AnActivationWhileTheMonitorWaitsEndsItWithoutTouchingTheNewWatcher) {
  time.at(300ms, [&] {
    w.set_active("v2");
    ASSERT_TRUE(w.arm("v2", other_root()));
  });
  enter();
  finish();
  EXPECT_EQ(w.state->generation.load(), 2u);
  EXPECT_EQ(w.state->rearm_count.load(), 0u);
  EXPECT_EQ(w.vault_changed_all("v1"), 0u);
  auto observed = w.state->observed.lock();
  ASSERT_TRUE(**observed);
  EXPECT_EQ((**observed)->vault_id, "v2");
  EXPECT_EQ((**observed)->generation, 2u);
}

TEST_F(Episodes, ArmingTheSameVaultWhileAnEpisodeIsRecordedEntersItAgain) {
  time.at(300ms, [&] { ASSERT_TRUE(w.arm("v1")); });
  enter();
  finish();
  // The first monitor ends at the new generation; the episode entered again by the arm re-arms once.
  EXPECT_EQ(w.state->monitors_started(), 2u);
  EXPECT_EQ(w.state->generation.load(), 3u);
  EXPECT_EQ(w.state->rearm_count.load(), 1u);
  EXPECT_EQ(w.vault_changed_all("v1"), 1u);
}

TEST_F(Episodes, ArmingAnotherVaultClearsTheNotice) {
  **w.state->degraded_vault.lock() = "v1";
  **w.state->episode.lock() = DegradedEpisode{"v1", w.vault_root(), 1, time.clock->steady_now()};
  ASSERT_TRUE(w.arm("v2", other_root()));
  EXPECT_FALSE(degraded().has_value());
  EXPECT_EQ(w.state->monitors_started(), 0u);
}

TEST_F(Episodes, RootsCompareByBytesOrComponents) {
  EXPECT_TRUE(same_root("/a/b", "/a/b"));
  EXPECT_TRUE(same_root("/a/b", "/a//b"));
  EXPECT_FALSE(same_root("/a/b", "/a/c"));
  const DegradedEpisode e{"v1", "/a/b", 3, {}};
  EXPECT_TRUE(same_episode(e, DegradedEpisode{"v1", "/a//b", 3, std::chrono::steady_clock::time_point(5s)}));
  EXPECT_FALSE(same_episode(e, DegradedEpisode{"v1", "/a/b", 4, {}}));
  EXPECT_FALSE(same_episode(e, DegradedEpisode{"v2", "/a/b", 3, {}}));
}

class InlineEpisodes : public ::testing::Test {
 protected:
  static WatchOptions refusing() {
    WatchOptions options;
    options.refuse_monitor_thread = [] { return true; };
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(w.arm("v1"));
    w.set_active("v1");
  }
  testing::LogCapture logs;
  WatchApp w{refusing()};
};

TEST_F(InlineEpisodes, AFailedThreadStartReconcilesAtOnceAndLeavesNoEpisode) {
  enter_degraded_episode(*w.app, std::string("v1"), w.vault_root());
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v1"), 1u);
  EXPECT_FALSE((*w.state->episode.lock())->has_value());
  EXPECT_EQ(**w.state->degraded_vault.lock(), "v1");
  EXPECT_EQ(logs.count("could not start the degraded-episode monitor; recovering inline"), 1u);
  // Without a vault id or a root nothing happens.
  enter_degraded_episode(*w.app, std::nullopt, w.vault_root());
  enter_degraded_episode(*w.app, std::string("v1"), std::nullopt);
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v1"), 1u);
}

TEST_F(InlineEpisodes, AFailedReconcileStillAnnouncesEverything) {
  auto cache = std::make_shared<CacheDb>(w.root / "data", std::make_shared<ExhaustionState>(), nullptr);
  cache->poison_for_tests();
  w.app->states().manage(cache);
  reconcile_after_watch_error(*w.app, "v1", w.vault_root());
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v1"), 1u);
  EXPECT_EQ(logs.count("index reconcile after a watch error batch failed"), 1u);
  // A vault that is not the active one is left alone.
  reconcile_after_watch_error(*w.app, "v9", w.vault_root());
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v9"), 0u);
}

TEST_F(InlineEpisodes, ErrorBatchesAndLostEventsEnterTheEpisodeOfTheArmedVault) {
  WatchHandlerContext ctx;
  ctx.app = w.app.get();
  ctx.vault_id = "v1";
  ctx.vault_root = w.vault_root();
  ctx.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(1);
  WatchEvent plain{EventKind::Create, EventDetail::File, {w.vault_root() / "a.md"}, false, {}};
  handle_batch_degraded_only(ctx, std::vector<WatchEvent>{plain});
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v1"), 0u);
  EXPECT_FALSE((*w.state->degraded_vault.lock())->has_value());

  WatchEvent lost = plain;
  lost.rescan = true;
  handle_batch_degraded_only(ctx, std::vector<WatchEvent>{plain, lost});
  handle_batch_degraded_only(ctx, std::vector<WatchError>{watch_error_from_errno(ENOSPC, {})});
  w.collect_events();
  EXPECT_EQ(w.vault_changed_all("v1"), 2u);
  EXPECT_EQ(**w.state->degraded_vault.lock(), "v1");
}

TEST(ActiveVaultCheck, AnswersSameDifferentOrBusy) {
  WatchApp w;
  EXPECT_EQ(active_vault_check(*w.app, "v1"), ActiveVaultAnswer::Different);  // none active
  w.set_active("v1");
  EXPECT_EQ(active_vault_check(*w.app, "v1"), ActiveVaultAnswer::Same);
  EXPECT_EQ(active_vault_check(*w.app, "v2"), ActiveVaultAnswer::Different);
  {
    auto held = w.active->lock();
    ActiveVaultAnswer answer = ActiveVaultAnswer::Same;
    std::thread other([&] { answer = active_vault_check(*w.app, "v1"); });  // tried from another thread
    other.join();
    EXPECT_EQ(answer, ActiveVaultAnswer::Busy);
  }
  {
    // A holder that lets go at once (another check) does not make the answer busy.
    std::atomic<bool> holding{false};
    std::thread brief([&] {
      auto held = w.active->lock();
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::yield();
    EXPECT_EQ(active_vault_check(*w.app, "v1"), ActiveVaultAnswer::Same);
    brief.join();
  }
  AppHandle bare("test", w.sink);
  EXPECT_EQ(active_vault_check(bare, "v1"), ActiveVaultAnswer::Same);  // no active-vault state at all
}

}  // namespace
}  // namespace tovel::watch::test
