// The helper threads a leg works a run of pages out on: every index of every run is done exactly
// once, whatever the number of helpers, and the run is over when `run` returns; a job begun goes on
// on the helpers while the caller does something else, and is over when `finish` returns.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "features/sync/drive/pages/page_workers.hpp"

namespace tovel::sync {
namespace {

TEST(PageWorkersTest, EveryIndexRunsOnceInEachRunWhateverTheHelpers) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(helpers);
    PageWorkers workers(helpers);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{200}}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(count);
        workers.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << i;
      }
    }
  }
}

TEST(PageWorkersTest, ABegunJobGoesOnWhileTheCallerDoesAndIsDoneOnceFinished) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(helpers);
    PageWorkers workers(helpers);
    for (int round = 0; round < 20; ++round) {
      // With helpers, every index waits at a gate the caller opens only after `begin` returned.
      std::atomic<bool> open{helpers == 0};
      std::atomic<int> done{0};
      std::vector<std::atomic<int>> runs(50);
      const std::function<void(std::size_t)> job = [&](std::size_t i) {
        while (!open.load()) std::this_thread::yield();
        runs[i].fetch_add(1);
        done.fetch_add(1);
      };
      workers.begin(runs.size(), job);
      EXPECT_EQ(done.load(), helpers == 0 ? 50 : 0);
      open = true;
      workers.finish();
      ASSERT_EQ(done.load(), 50);
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      // The workers take the next job, begun or run, as before.
      std::vector<std::atomic<int>> next(9);
      workers.run(next.size(), [&](std::size_t i) { next[i].fetch_add(1); });
      for (std::size_t i = 0; i < next.size(); ++i) ASSERT_EQ(next[i].load(), 1) << i;
    }
  }
}

}  // namespace
}  // namespace tovel::sync
