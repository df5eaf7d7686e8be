#include "kernel/runtime/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tovel {
namespace {

// Runs `on_drop` when the task holding it is destroyed.
struct DropHook {
  std::function<void()> on_drop;
  ~DropHook() {
    if (on_drop) on_drop();
  }
};

TEST(ElasticPool, TaskIsDestroyedOutsideThePoolLock) {
  // A finished task's captures may post again (a handle that reports from its destructor): the
  // pool must not still hold its own lock then, or the worker deadlocks on itself.
  ElasticPool pool("test-pool", 2);
  std::promise<bool> reposted;
  auto hook = std::make_shared<DropHook>();
  hook->on_drop = [&] { reposted.set_value(pool.post([] {})); };
  ASSERT_TRUE(pool.post([hook = std::move(hook)] {}));
  EXPECT_TRUE(reposted.get_future().get());
  pool.wait_idle();
}

// A waiter is let go only once every thread ran its body and dropped what the body held: the states
// a background thread uses may go right after the wait.
TEST(CountedThreads, WaitAllReturnsAfterEveryBodyAndItsCapturesAreGone) {
  CountedThreads threads;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  for (int i = 0; i < 3; ++i) {
    auto hook = std::make_shared<DropHook>();
    hook->on_drop = [&] { ++dropped; };
    ASSERT_TRUE(threads.spawn("test-counted", [go, hook = std::move(hook), &ran] {
      go.wait();
      ++ran;
    }));
  }
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    threads.wait_all();
    waited = true;
  });
  EXPECT_FALSE(waited.load()) << "nothing has run yet";
  release.set_value();
  waiter.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(dropped.load(), 3);
}

TEST(ElasticPool, QueuedTasksAreDroppedOutsideTheLockOnDestruction) {
  auto pool = std::make_unique<ElasticPool>("test-pool", 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> posted_while_stopping;
  // The only thread blocks until the queued task is dropped, so the second task is still queued
  // when the pool is destroyed (or both are, if the thread had not started yet).
  ASSERT_TRUE(pool->post([released] { released.wait(); }));
  auto hook = std::make_shared<DropHook>();
  hook->on_drop = [&, raw = pool.get()] {
    posted_while_stopping.set_value(raw->post([] {}));
    release.set_value();
  };
  ASSERT_TRUE(pool->post([hook = std::move(hook)] {}));
  pool.reset();
  EXPECT_FALSE(posted_while_stopping.get_future().get());
}

TEST(TaskRuntime, WaitIdleCoversWorkHandedBackAndForth) {
  // Each hop hands the next to the other pool and returns; wait_idle must not return while any
  // hop of the chain is still queued or running.
  TaskRuntime runtime;
  constexpr int kHops = 400;
  std::atomic<int> done{0};
  std::function<void(int)> hop = [&](int left) {
    done.fetch_add(1);
    if (left == 0) return;
    if (left % 2 == 0) {
      runtime.spawn([&hop, left] { hop(left - 1); });
    } else {
      runtime.spawn_blocking([&hop, left] { hop(left - 1); });
    }
  };
  ASSERT_TRUE(runtime.spawn([&hop] { hop(kHops - 1); }));
  runtime.wait_idle();
  EXPECT_EQ(done.load(), kHops);
}

}  // namespace
}  // namespace tovel
