/*
 * Tests the step functions that turn repeated observations of a sibling into a verdict. Each step
 * takes the earlier demand, or nothing, plus what is seen now, and returns a new demand, so state
 * lives in the returned value and the tests chain calls by feeding it back. The withheld-frames
 * and divergence tests arm at zero strikes and fire on the third counted strike. Claim handling
 * has two stages: compare_claims reduces two summaries to a small code, and step_claim_demand
 * updates strikes, an idle count and a state from such a code.
 */
#include <gtest/gtest.h>

#include "components/sync_protocol/forkcheck.hpp"

namespace tovel::sync_protocol {
namespace {

VersionVector vv(VersionVector::Map m) { return VersionVector::from_map(std::move(m)); }
const SiblingTag kSibling{"device-b", "hb-7"};

// Gaps are computed per actor as claimed minus held, floored at nothing: held 3 against claimed 5
// leaves 2 for actor 2. Actors without a gap must be absent from the result, since it is compared
// with an empty vector.
TEST(FrameGaps, CountsClaimedBeyondHeldExceptOwnActor) {
  struct Case {
    VersionVector held, claimed;
    ActorId own;
    VersionVector gaps;
    std::uint64_t total;
  };
  const Case cases[] = {
      {vv({}), vv({}), 1, vv({}), 0},
      {vv({{2, 3}}), vv({{2, 5}}), 1, vv({{2, 2}}), 2},
      {vv({}), vv({{2, 4}, {3, 1}}), 1, vv({{2, 4}, {3, 1}}), 5},
      {vv({{2, 9}}), vv({{2, 5}}), 1, vv({}), 0},             // holding more is no gap
      {vv({}), vv({{1, 50}, {2, 1}}), 1, vv({{2, 1}}), 1},    // own frames never withheld
  };
  for (const Case& c : cases) {
    const VersionVector gaps = frame_gaps(c.held, c.claimed, c.own);
    EXPECT_EQ(gaps, c.gaps);
    EXPECT_EQ(gaps.total(), c.total);
  }
}

TEST(WithheldFrames, ArmsStrikesAndFires) {
  using Kind = WithheldStep::Kind;
  const VersionVector held = vv({{2, 3}});
  const VersionVector claimed = vv({{2, 5}});
  const VersionVector claim_vec = vv({{9, 1}});
  // Held, claimed and both times stay fixed, so only the prior demand, the strike flag and the
  // claim vector can change an outcome.
  auto step = [&](const std::optional<WithheldDemand>& prior, bool inc, const VersionVector& cv) {
    return step_withheld_frames(prior, kSibling, 1, held, claimed, cv, 1000, 1000, inc);
  };
  WithheldStep s = step(std::nullopt, true, claim_vec);
  ASSERT_EQ(s.kind, Kind::Armed);
  // The new demand keeps the claimed vector and the claim vector as its basis; later steps compare
  // against them.
  EXPECT_EQ(s.demand, (WithheldDemand{claimed, claim_vec, 0}));
  std::vector<std::uint32_t> strikes;
  for (int i = 0; i < 2; ++i) {
    s = step(s.demand, true, claim_vec);
    ASSERT_EQ(s.kind, Kind::Armed);
    strikes.push_back(s.demand.strikes);
  }
  EXPECT_EQ(strikes, (std::vector<std::uint32_t>{1, 2}));
  // With the flag false the demand survives at 2 strikes. The result goes into its own variable,
  // so the next call still starts from s with 2 strikes.
  const WithheldStep held_back = step(s.demand, false, claim_vec);
  EXPECT_EQ(held_back.kind, Kind::Armed);
  EXPECT_EQ(held_back.demand.strikes, 2u);
  const WithheldStep fired = step(s.demand, true, claim_vec);
  ASSERT_EQ(fired.kind, Kind::Fired);
  // Claimed 5 minus held 3 for actor 2 gives 2 withheld frames.
  EXPECT_EQ(fired.withheld, 2u);
  EXPECT_EQ(fired.sibling, kSibling);

  // A changed claim vector restarts the strikes.
  const WithheldStep restarted = step(s.demand, true, vv({{9, 2}}));
  ASSERT_EQ(restarted.kind, Kind::Armed);
  EXPECT_EQ(restarted.demand.strikes, 0u);
}

TEST(WithheldFrames, LapsesAndClears) {
  using Kind = WithheldStep::Kind;
  const VersionVector v = vv({{2, 5}});
  // Two strikes are already recorded, so a counted step would fire; this shows that the age check
  // takes precedence.
  const WithheldDemand prior{v, v, 2};
  EXPECT_EQ(step_withheld_frames(prior, kSibling, 1, {}, v, v, 0, 86'401, true).kind, Kind::Lapsed);
  // The time distance counts in both directions, so a clock that moved back also lapses the
  // demand. The bound is inclusive: 86,400 apart still fires, 86,401 does not.
  EXPECT_EQ(step_withheld_frames(prior, kSibling, 1, {}, v, v, 86'401, 0, true).kind, Kind::Lapsed);
  EXPECT_EQ(step_withheld_frames(prior, kSibling, 1, {}, v, v, 0, 86'400, true).kind, Kind::Fired);
  // Everything now held: nothing withheld.
  EXPECT_EQ(step_withheld_frames(prior, kSibling, 1, v, v, v, 0, 0, true).kind, Kind::None);
  // Withheld now, but the frames of the prior basis have arrived.
  const WithheldDemand old{vv({{2, 3}}), v, 1};
  // Actor 2 still lacks 5 - 3 = 2 frames, yet the held 3 covers the prior basis of 3. The step
  // therefore ends the old demand and does not arm a new one in the same call.
  EXPECT_EQ(step_withheld_frames(old, kSibling, 1, vv({{2, 3}}), v, v, 0, 0, true).kind, Kind::None);
  EXPECT_EQ(step_withheld_frames(std::nullopt, kSibling, 1, v, v, v, 0, 0, true).kind, Kind::None);
}

// Arming gives 0 strikes, two more sightings give 1 and 2, and the next one fires. A sighting with
// the flag false leaves the count at 2.
TEST(Divergence, Steps) {
  using Kind = DivergenceStep::Kind;
  const DivergenceObservation seen{true, vv({{1, 1}}), Hash{}};
  EXPECT_EQ(step_divergence(std::nullopt, kSibling, DivergenceObservation{}, true).kind, Kind::None);
  DivergenceStep s = step_divergence(std::nullopt, kSibling, seen, true);
  ASSERT_EQ(s.kind, Kind::Armed);
  EXPECT_EQ(s.demand.strikes, 0u);
  s = step_divergence(s.demand, kSibling, seen, true);
  s = step_divergence(s.demand, kSibling, seen, true);
  ASSERT_EQ(s.kind, Kind::Armed);
  EXPECT_EQ(s.demand.strikes, 2u);
  EXPECT_EQ(step_divergence(s.demand, kSibling, seen, false).demand.strikes, 2u);
  const DivergenceStep fired = step_divergence(s.demand, kSibling, seen, true);
  EXPECT_EQ(fired.kind, Kind::Fired);
  EXPECT_EQ(fired.sibling, kSibling);
}

// Only the first digest byte varies, and the vector is fixed so that summaries are comparable
// unless a test replaces it.
ClaimSummary summary(std::uint64_t position, std::uint8_t digest, std::uint64_t sequence, bool present = true) {
  Hash d{};
  d[0] = digest;
  return ClaimSummary{position, d, sequence, vv({{1, 1}}), present};
}

TEST(CompareClaims, Codes) {
  struct Case {
    const char* what;
    std::vector<ClaimSummary> history;
    ClaimSummary sibling, target;
    bool comparable;
    std::uint8_t code;
    // Sibling-side sequence first, target sequence second. In this table it is set for codes 0 to
    // 3 and empty for the others.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> sequences;
  };
  ClaimSummary other_vector = summary(5, 1, 1);
  other_vector.vector = vv({{2, 2}});
  // In "hit in history" the sibling itself (position 9, sequence 6) is consistent with the target
  // (5, 4). The second history entry shares position 5 but has another digest, so the code is 0
  // and the pair is {2, 4}, taken from that entry and not from the sibling.
  const Case cases[] = {
      {"caller says not comparable", {}, summary(5, 1, 1), summary(5, 1, 1), false, 4, {}},
      {"vectors differ", {}, other_vector, summary(5, 1, 1), true, 4, {}},
      {"same position other digest", {}, summary(5, 1, 3), summary(5, 2, 4), true, 0, {{3, 4}}},
      {"sequence lower position higher", {}, summary(9, 1, 2), summary(5, 1, 4), true, 1, {{2, 4}}},
      {"sequence higher position lower", {}, summary(3, 1, 6), summary(5, 1, 4), true, 2, {{6, 4}}},
      {"position differs same sequence", {}, summary(3, 1, 4), summary(5, 1, 4), true, 3, {{4, 4}}},
      {"agreement", {}, summary(5, 1, 4), summary(5, 1, 4), true, 7, {}},
      {"consistent growth", {}, summary(9, 1, 6), summary(5, 1, 4), true, 4, {}},
      {"hit in history", {summary(7, 1, 5), summary(5, 9, 2)}, summary(9, 1, 6), summary(5, 1, 4), true, 0, {{2, 4}}},
      {"target absent: no hit, digests differ", {}, summary(5, 1, 3), summary(5, 2, 4, false), true, 5, {}},
      {"sibling absent: no hit", {}, summary(5, 1, 3, false), summary(5, 2, 4), true, 5, {}},
  };
  for (const Case& c : cases) {
    const ClaimComparison got = compare_claims(c.history, c.sibling, c.target, c.comparable);
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.sequences, c.sequences) << c.what;
  }
}

TEST(ClaimDemand, Steps) {
  const VersionVector v = vv({{1, 1}});
  const VersionVector w = vv({{1, 2}});
  struct Case {
    const char* what;
    std::optional<ClaimDemand> prior;
    bool not_idle;
    std::uint8_t code;
    VersionVector vector;
    ClaimDemand result;
    bool fired;
  };
  // Fields are the basis vector, strikes, idle count and state: two strikes, one idle step.
  const ClaimDemand tracking2{v, 2, 1, ClaimState::Tracking};
  // Code 4 keeps the old basis v even when w is passed in, and only moves the idle count: 1 to 2
  // keeps tracking, 2 to 3 lapses, and a non-idle step resets it to 0. Codes 0, 3 and 6 add a
  // strike, and the third fires. A new vector under code 3 or 5 replaces the basis and drops
  // earlier strikes, so code 3 with w ends at 1, not 3.
  const Case cases[] = {
      {"agreement clears", tracking2, true, 7, v, {v, 0, 0, ClaimState::Cleared}, false},
      {"new, not comparable", std::nullopt, true, 4, v, {v, 0, 0, ClaimState::Cleared}, false},
      {"new, code 5", std::nullopt, true, 5, v, {v, 0, 0, ClaimState::Tracking}, false},
      {"new, code 0", std::nullopt, true, 0, v, {v, 1, 0, ClaimState::Tracking}, false},
      {"not tracking is carried", ClaimDemand{v, 1, 0, ClaimState::Lapsed}, true, 0, w,
       {v, 1, 0, ClaimState::Carried}, false},
      {"code 4 idle counts", tracking2, false, 4, w, {v, 2, 2, ClaimState::Tracking}, false},
      {"code 4 idle lapses", ClaimDemand{v, 2, 2, ClaimState::Tracking}, false, 4, w,
       {v, 2, 3, ClaimState::Lapsed}, false},
      {"code 4 not idle resets", tracking2, true, 4, w, {v, 2, 0, ClaimState::Tracking}, false},
      {"code 5 same vector keeps strikes", tracking2, true, 5, v, {v, 2, 0, ClaimState::Tracking}, false},
      {"code 5 new vector restarts", tracking2, true, 5, w, {w, 0, 0, ClaimState::Tracking}, false},
      {"strike fires", tracking2, true, 0, v, {v, 3, 0, ClaimState::Fired}, true},
      {"code 6 strikes too", ClaimDemand{v, 1, 0, ClaimState::Tracking}, true, 6, v,
       {v, 2, 0, ClaimState::Tracking}, false},
      {"new vector strikes from zero", tracking2, true, 3, w, {w, 1, 0, ClaimState::Tracking}, false},
  };
  for (const Case& c : cases) {
    const ClaimStep got = step_claim_demand(c.prior, kSibling, c.not_idle, c.code, c.vector);
    EXPECT_EQ(got.demand, c.result) << c.what;
    EXPECT_EQ(got.fired.has_value(), c.fired) << c.what;
    // The sibling is read only when present, because most rows expect an empty optional.
    if (got.fired) {
      EXPECT_EQ(*got.fired, kSibling);
    }
  }
}

}  // namespace
}  // namespace tovel::sync_protocol
