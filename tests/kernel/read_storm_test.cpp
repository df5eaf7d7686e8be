/*
 * Checks the guard that watches a read counter during a walk and warns at its end if the count
 * passed a threshold worked out from the plan. The cases cover the threshold's edges, a storm
 * noted by hand, and a walk left by an exception. The root of the latest storm outlives the guards
 * and is shared by the tests, so they use distinct paths.
 */
#include "kernel/runtime/read_storm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/log_capture.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Captures at the program's default levels.
struct Captured : testing::LogCapture {
  Captured() : LogCapture(log::Filter::defaults()) {}
};

// Runs a walk that planned `expected` files and read `reads`; answers whether it counted as a storm.
bool walk(const fs::path& root, std::uint64_t expected, std::uint64_t reads) {
  // Outlives the inner block, because the guard writes its line when that block ends.
  Captured log;
  {
    std::uint64_t counter = 0;
    ReadStormGuard guard(counter, "index rebuild", root, expected);
    // Set after the guard was built: it reads the counter at its end, not a copy from the start.
    counter = reads;
  }
  return !log.sink->lines().empty();
}

TEST(ReadStorm, ThresholdIsTheLargerOf200AndThreeTimesThePlan) {
  struct Case {
    std::uint64_t expected;
    std::uint64_t reads;
    bool storm;
  };
  // A count equal to the threshold is still fine. For 66 planned files 3 * 66 = 198, so 200
  // applies; for 67 it is 201, so 201 reads pass and 202 are a storm.
  for (const Case& c : {Case{0, 200, false}, Case{0, 201, true}, Case{66, 200, false}, Case{67, 201, false},
                        Case{67, 202, true}, Case{100, 300, false}, Case{100, 301, true}}) {
    EXPECT_EQ(walk("/v", c.expected, c.reads), c.storm) << c.expected << " " << c.reads;
  }
  EXPECT_EQ(read_storm_threshold(67), 201u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 2^64 - 1 divides by 3, so this product is the maximum itself and the next plan up overflows.
  EXPECT_EQ(read_storm_threshold(max / 3), max / 3 * 3);
  EXPECT_EQ(read_storm_threshold(max / 3 + 1), std::nullopt);
  EXPECT_FALSE(walk("/v", max / 3 + 1, max));  // an overflowing plan is never a storm
}

TEST(ReadStorm, StormLogsOnceAndTheLatestRootWins) {
  Captured log;
  {
    std::uint64_t reads = 0;
    ReadStormGuard guard(reads, "index reconcile", "/vault/a", 10);
    reads = 500;
    note_read_storm(guard);  // the walk noting it itself: the guard's end adds nothing
  }
  ASSERT_EQ(log.sink->lines().size(), 1u);
  EXPECT_THAT(log.sink->lines()[0],
              HasSubstr("WARN tovel::kernel::read_storm: vault reads past what this operation's work accounts for "
                        "seam=\"index reconcile\" reads=500 expected=10\n"));
  EXPECT_EQ(last_read_storm_root(), fs::path("/vault/a"));

  EXPECT_TRUE(walk("/vault/b", 0, 1000));
  EXPECT_EQ(last_read_storm_root(), fs::path("/vault/b"));
  EXPECT_FALSE(walk("/vault/c", 0, 5));
  // A walk within its threshold leaves the recorded root alone.
  EXPECT_EQ(last_read_storm_root(), fs::path("/vault/b"));
}

TEST(ReadStorm, AWalkEndedByAnErrorIsCheckedToo) {
  std::uint64_t reads = 0;
  try {
    ReadStormGuard guard(reads, "index path reconcile", "/vault/thrown", 1);
    reads = 900;
    throw std::runtime_error("walk failed");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroys the guard before the handler runs, so the root is already recorded here.
  EXPECT_EQ(last_read_storm_root(), fs::path("/vault/thrown"));
}

}  // namespace
}  // namespace tovel
