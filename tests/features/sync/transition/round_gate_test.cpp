// The round's pending-transition gate: an open transition is resolved before the round, which goes
// on once it is settled and is skipped while it stays open or cannot be resumed.
#include <gtest/gtest.h>

#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/transition.hpp"
#include "support/log_capture.hpp"
#include "../scheduler/round_bench.hpp"

namespace tovel::sync::test {
namespace {

TEST(RoundTransitionGate, ResolvesTheOpenTransitionFirst) {
  struct Case {
    std::string name;
    bool key_cached;
    bool stores_disagree;
    std::string outcome;
    bool record_left;
    bool retry_logged;
  };
  const std::vector<Case> cases{
      {"settled, the round goes on", true, false, R"("completed")", false, false},
      {"stores disagree, still open", true, true, R"({"skipped":"transition-pending"})", true, false},
      {"no account key to resume with", false, false, R"({"skipped":"transition-pending"})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    testing::LogCapture logs;
    b.hold_root();
    // With a recovery kit, a settled transition queues the kit cover sweep.
    RecoveryKitRow kit;
    kit.email = b.d.email;
    kit.wrapped_seed = *wrap_kit_seed(b.wrapping, 0, key_of(70), b.random);
    ASSERT_TRUE(install_recovery_kit(*b.d.store, kit));
    if (c.key_cached) b.cache_account_key(0);
    if (c.stores_disagree) {
      auto row = vault_root(*b.d.store, kVault).value().value();
      row.generation = id_of(101);
      ASSERT_TRUE(set_vault_root(*b.d.store, row));
    }
    // A rejoin of a root the relay has no record of: it settles where the stores stand.
    ASSERT_TRUE(stage_pending_transition(*b.d.store, kVault, transition::Rejoin{id_of(11), id_of(102)}));
    b.run();
    EXPECT_EQ(b.last_complete(), R"({"local_id":")" + std::string(kVault) + R"(","outcome":)" + c.outcome + "}");
    EXPECT_EQ(b.entries.size(), c.record_left ? 0u : 1u);
    EXPECT_EQ(read_pending_transition(*b.d.store, kVault).value().has_value(), c.record_left);
    EXPECT_EQ(logs.count("a lineage transition could not be resumed; retrying next round"), c.retry_logged ? 1u : 0u);
    std::size_t sweeps = 0;
    for (const auto& r : b.scheduler->queue_lock().lock_ignoring_poison()->queue) sweeps += r.tag == kKitCoverSweepTag;
    EXPECT_EQ(sweeps, c.record_left ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tovel::sync::test
