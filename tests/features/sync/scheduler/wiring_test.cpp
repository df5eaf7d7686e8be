// The sync thread as the setup step starts it: `sync_relay_health` through the command harness,
// vault activation naming the active vault, and two data roots, each with its own thread, against
// one test relay.
#include <gtest/gtest.h>

#include <future>

#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/sync/state/sync_state.hpp"
#include "harness/harness.hpp"
#include "support/relay/two_devices.hpp"

namespace tovel::sync {
namespace {

using test_relay::TwoDevices;

// Compares names only and ignores the payload.
bool emitted(testing::Harness& h, std::string_view name) {
  for (const auto& e : h.take_events()) {
    if (e.name == name) return true;
  }
  return false;
}

// The first call goes through the running thread, and its answer is also stored in the shared
// reachability state. After the stop nobody serves the request, and the command has to return an
// error rather than wait forever.
TEST(SyncThreadWiring, RelayHealthThroughTheCommandAndNoAnswerOnceTheThreadIsGone) {
  testing::TempDir dir("tovel-sync-wiring");
  test_relay::TestRelay relay(dir.path() / "relay.db");
  testing::Harness h(testing::HarnessOptions{test_relay::sync_config_toml(relay.url(), "a@example.com")});
  EXPECT_TRUE(h.app().states().has<SyncState>());
  EXPECT_TRUE(h.app().states().has<SharedReachability>());
  auto health = h.invoke("sync_relay_health");
  ASSERT_TRUE(health.ok) << health.value.dump();
  EXPECT_EQ(health.value, Json("online"));
  EXPECT_EQ(h.app().states().get<SharedReachability>()->load(), Reachability::Online);

  stop_sync_thread(h.app());
  auto unanswered = h.invoke("sync_relay_health");
  ASSERT_FALSE(unanswered.ok);
  // The empty default lets an error object without a message fail this comparison instead of
  // throwing.
  EXPECT_EQ(unanswered.value.value("message", ""),
            "sync error: sync didn't respond. Restart Tovel if this keeps happening")
      << unanswered.value.dump();
}

// Two vaults are activated in turn, to show that the second replaces the first as the active vault
// and that each activation queues a requested round. Closing the active vault then clears the
// name.
TEST(SyncThreadWiring, ActivationNamesTheActiveVaultAndAsksForItsRound) {
  testing::TempDir dir("tovel-sync-activation");
  testing::Harness h;
  // The thread is stopped so that what activation queued stays visible.
  stop_sync_thread(h.app());
  // The scheduler stays managed after its thread has stopped, so activation can still queue into
  // it.
  auto scheduler = h.app().states().get<SyncScheduler>();
  ASSERT_TRUE(scheduler);
  std::vector<std::string> ids;
  for (const char* name : {"first", "second"}) {
    auto created = h.invoke("create_vault", {{"path", (dir.path() / name).string()}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    ids.push_back(created.value.value("id", ""));
  }
  for (const auto& id : ids) {
    auto activated = h.invoke("activate_vault", {{"id", id}});
    ASSERT_TRUE(activated.ok) << activated.value.dump();
    // The guard ends with each pass of the loop; kept longer, it would block the next activation,
    // which needs the same lock.
    auto state = scheduler->queue_lock().lock_ignoring_poison();
    EXPECT_EQ(state->active_vault, id);
    EXPECT_TRUE(state->pending.contains(id));
    EXPECT_TRUE(state->requested.contains(id));
  }
  auto closed = h.invoke("close_vault", {{"id", ids.back()}});
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  EXPECT_FALSE(scheduler->queue_lock().lock_ignoring_poison()->active_vault);
}

// A relay that can't be reached is a normal answer to the command, not an error, and it must not
// end the session on either device.
TEST(SyncThreadTwoDevices, EachThreadAnswersHealthAndAStoppedRelayIsUnreachable) {
  TwoDevices two;
  for (auto* device : {&two.a(), &two.b()}) {
    auto health = device->h().invoke("sync_relay_health");
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value, Json("online"));
  }
  two.relay().stop();
  for (auto* device : {&two.a(), &two.b()}) {
    auto health = device->h().invoke("sync_relay_health");
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value, Json("relay-unreachable"));
    EXPECT_FALSE(emitted(device->h(), "sync://session-ended"));
  }
}

// The relay holds A's health request, so A's thread is stuck in it while B asks. B's answer can
// only arrive if the devices share no thread or lock.
TEST(SyncThreadTwoDevices, AHeldRequestOnOneDeviceDoesNotHoldTheOther) {
  TwoDevices two;
  const auto hold = two.relay().hold("GET", "/health");
  // Runs on its own thread because the call blocks until the relay lets the request go.
  auto a = std::async(std::launch::async, [&two] { return two.a().h().invoke("sync_relay_health"); });
  // B may ask only once A's request is known to be held; otherwise A might already be finished and
  // the test would prove nothing.
  ASSERT_EQ(two.relay().wait_held(hold), "held");
  auto b = two.b().h().invoke("sync_relay_health");
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(b.value, Json("online"));
  // Must come before a.get(), which would otherwise wait for an answer that the relay is still
  // holding back.
  two.relay().release(hold);
  auto answered = a.get();
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  EXPECT_EQ(answered.value, Json("online"));
}

}  // namespace
}  // namespace tovel::sync
