// The history leg without what sharing history needs: no history store, no history key or no root
// id leaves the poll's answer, the sweep's keys and the shared snapshot where the round put them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/sync/drive/run/legs_lanes/lanes.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

// Runs the history leg three times, each time without one of the three things it needs, and checks
// that it changes nothing. `filled_state` builds a round state whose history fields all hold
// something, once for the leg to work on and once for comparison. Because the fields start out
// filled, a leg that cleared or used one of them before noticing what was absent would be caught.
sync_protocol::Key32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return sync_protocol::Key32(sync_protocol::Key32::View(bytes));
}

// Two calls give equal states, which is what makes the comparison in the test possible. The values
// only need to be present, not to fit together.
RoundState filled_state() {
  RoundState round;
  batch::HistoryResponse answer;
  answer.through = 9;
  answer.cut = true;
  round.history_answer = answer;
  round.history_sweep = RoundState::HistorySweep{{{3, 1}, {3, 2}, {5, 1}}, 40};
  round.shared_history_snapshot = std::set<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}};
  return round;
}

struct Case {
  const char* name;
  bool store;
  bool key;
  bool root;
};

TEST(HistoryLeg, WithoutStoreKeyOrRootItLeavesTheRoundStateAlone) {
  testing::TempDir dir{"tovel-history-leg"};
  auto exhaustion = std::make_shared<ExhaustionState>();
  history::HistoryDb store(dir.path(), exhaustion, history::HistoryDbOptions{});
  // Each case takes away one need and keeps the other two, so a leg that tested only some of them
  // would fail in one case.
  const std::vector<Case> cases = {
      {"no history store", false, true, true},
      {"no history key", true, false, true},
      {"no root id", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundInputs in;
    in.local_id = "vault-1";
    in.history = c.store ? &store : nullptr;  // no relay: the leg must not reach for one
    RoundClock clock;
    RoundContext context{.synced_vault = {},
                         .inputs = in,
                         .device_actor = 7,
                         .held_root = std::nullopt,
                         .root_id = c.root ? std::optional<RootId>(RootId{1, 2, 3}) : std::nullopt,
                         .history_key = c.key ? std::optional<sync_protocol::Key32>(filled(4)) : std::nullopt,
                         .generation_key = filled(5),
                         .clock = clock};
    // The state is built anew for each case, so a change made in one can't hide or cause a failure
    // in the next.
    RoundState round = filled_state();
    const RoundState before = filled_state();
    auto ran = run_history_leg(context, round);
    ASSERT_TRUE(ran) << ran.error().message();
    // Going without is no error: the leg lets the round go on to its next steps, and the check at
    // the end of the loop shows that it records no failed page either.
    EXPECT_EQ(*ran, LegFlow::GoOn);
    EXPECT_EQ(round.history_answer, before.history_answer);
    EXPECT_EQ(round.history_sweep, before.history_sweep);
    EXPECT_EQ(round.shared_history_snapshot, before.shared_history_snapshot);
    EXPECT_TRUE(round.page_failures.empty());
  }
}

}  // namespace
}  // namespace tovel::sync
