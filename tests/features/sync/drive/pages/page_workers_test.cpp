// The helper threads a leg works a run of pages out on: every index of every run is done exactly
// once, whatever the number of helpers, and the run is over when `run` returns.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tovel::sync
