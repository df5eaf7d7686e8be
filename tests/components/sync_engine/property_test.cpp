/*
 * Runs the replica simulation over 2000 consecutive seeds and requires the replicas of each run to
 * end in the same state. It also adds up how often the harder paths were reached, so a generator
 * that stops producing them fails the test.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "replica_sim.hpp"

namespace tovel::sync_engine::testing {
namespace {

// Replicas that receive the same operations in different orders, with duplicates, end equal.
TEST(ConvergenceProperty, RandomStreamsConvergeOnEveryReplica) {
    constexpr std::uint64_t kFirstSeed = 0x5EED0000;
    constexpr int kSeeds = 2000;
    std::size_t total_ops = 0;
    SimOutcome reached;
    for (int i = 0; i < kSeeds; ++i) {
        const auto outcome = run_replicas(kFirstSeed + static_cast<std::uint64_t>(i));
        // The seed is printed so that a failing run can be repeated alone.
        ASSERT_TRUE(outcome.converged) << "seed " << (kFirstSeed + i) << ": " << outcome.failure;
        total_ops += outcome.ops;
        reached.cycles += outcome.cycles;
        reached.suppressed_trashes += outcome.suppressed_trashes;
        reached.applied_trashes += outcome.applied_trashes;
        reached.late_tree_ops += outcome.late_tree_ops;
        reached.buffered_arrivals += outcome.buffered_arrivals;
    }
    // The generator really produced work.
    EXPECT_GT(total_ops, static_cast<std::size_t>(kSeeds) * 40);
    EXPECT_GT(reached.cycles, 100u);
    EXPECT_GT(reached.suppressed_trashes, 100u);
    EXPECT_GT(reached.applied_trashes, 100u);
    EXPECT_GT(reached.late_tree_ops, 1000u);
    EXPECT_GT(reached.buffered_arrivals, 1000u);
    std::printf("ops %zu cycles %zu suppressed %zu applied trashes %zu late %zu buffered %zu\n", total_ops,
                reached.cycles, reached.suppressed_trashes, reached.applied_trashes, reached.late_tree_ops,
                reached.buffered_arrivals);
}

TEST(ConvergenceProperty, SameSeedGivesTheSameRun) {
    const auto a = run_replicas(42);
    const auto b = run_replicas(42);
    // Compares the operation count and the verdict, not the replicas' states.
    EXPECT_EQ(a.ops, b.ops);
    EXPECT_EQ(a.converged, b.converged);
}

}  // namespace
}  // namespace tovel::sync_engine::testing
