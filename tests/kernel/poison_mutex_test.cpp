/*
 * Tests a mutex that remembers when a holder failed, plus a clock moved by hand. A guard destroyed
 * by an exception raised during its lifetime, or marked explicitly, poisons the lock, and later
 * lock() calls then return an error instead of the value. lock_clearing_poison is the way back: it
 * grants access, reports the earlier failure and leaves repair of the value to the caller.
 */
#include "kernel/runtime/poison_mutex.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/time/clock.hpp"

namespace tovel {
namespace {

TEST(PoisonMutex, GuardGivesExclusiveAccessAcrossThreads) {
  PoisonMutex<int> counter(0);
  std::vector<std::thread> threads;
  // Eight threads adding 1000 times give 8000; a lost update from overlapping holders would leave
  // the total lower.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        **guard += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto guard = counter.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 8000);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(PoisonMutex, ExceptionThroughGuardPoisonsForGood) {
  PoisonMutex<std::vector<int>> m;
  EXPECT_THROW(
      {
        auto guard = m.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->push_back(1);
        throw std::runtime_error("holder failed midway");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_FALSE(m.lock().has_value()) << "poisoned state must not clear";
}

TEST(PoisonMutex, GuardCreatedDuringUnwindingIsNotBlamedForIt) {
  // A destructor that locks while another exception is already in flight must
  // not poison the mutex when it completes normally.
  PoisonLock lock;
  // Its destructor runs during unwinding, so one exception is in flight both when the guard is
  // created and when it is released. Only an increase between those two moments may count as the
  // holder's failure.
  struct Locker {
    PoisonLock& l;
    ~Locker() {
      auto g = l.lock();
      (void)g;
    }
  };
  try {
    Locker locker{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(lock.lock().has_value());
}

TEST(PoisonMutex, ExplicitPoisonAndMovedGuard) {
  PoisonLock lock;
  {
    auto g = lock.lock();
    ASSERT_TRUE(g.has_value());
    // Locals are destroyed in reverse order, so moved releases the lock first and the emptied g
    // goes after it. The poison must travel with the moved guard, and g must not unlock again.
    auto moved = std::move(*g);
    moved.poison();
  }
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonMutex, LockClearingPoisonReportsOnceAndHandsTheValueBack) {
  PoisonMutex<std::vector<int>> m;
  {
    // The guard lives until the end of the block, which must close before lock() is called again
    // on the same thread.
    auto [guard, was_poisoned] = m.lock_clearing_poison();
    EXPECT_FALSE(was_poisoned);
    guard->push_back(1);
    guard.poison();
  }
  ASSERT_FALSE(m.lock().has_value());
  {
    auto [guard, was_poisoned] = m.lock_clearing_poison();
    EXPECT_TRUE(was_poisoned);
    EXPECT_EQ(*guard, std::vector<int>{1}) << "the holder rebuilds; the value is not reset for it";
    guard->clear();
  }
  EXPECT_FALSE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->empty());
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  using namespace std::chrono;
  // The seconds value drops the 123 ms. Advancing by 1500 ms gives 1'700'000'001'623 and moves the
  // steady clock by the same amount.
  FakeClock clock(system_clock::time_point(milliseconds(1'700'000'000'123)));
  EXPECT_EQ(unix_now_ms(clock), 1'700'000'000'123u);
  EXPECT_EQ(unix_now_secs(clock), 1'700'000'000u);
  const auto s0 = clock.steady_now();
  clock.advance(milliseconds(1500));
  EXPECT_EQ(unix_now_ms(clock), 1'700'000'001'623u);
  EXPECT_EQ(clock.steady_now() - s0, milliseconds(1500));
  // Five seconds before the epoch would wrap to a huge number in an unsigned result, so it is
  // clamped to 0.
  clock.set(system_clock::time_point(-seconds(5)));
  EXPECT_EQ(unix_now_ms(clock), 0u) << "before the epoch reads as 0";
  EXPECT_EQ(unix_now_secs(clock), 0u);
}

}  // namespace
}  // namespace tovel
