/*
 * Measures what one side claims beyond what the other holds, and advances three kinds of stored
 * demand by one observation at a time. Each step takes the prior demand and returns the next one
 * or an outcome, and the result must be passed back as the prior of the following call. Repeated
 * evidence adds strikes, and a demand fires when they pass kStrikeLimit.
 */
#include "components/sync_protocol/forkcheck.hpp"

#include <limits>

namespace tovel::sync_protocol {
namespace {

// Stops at the maximum, since a wrap to 0 would put a demand back under the limit.
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::uint64_t withheld_count(const VersionVector& held, const VersionVector& claimed, ActorId own_actor) {
  return frame_gaps(held, claimed, own_actor).total();
}

}  // namespace

// Actors found only in held are not visited. With held {A:2, B:4} and claimed {A:5, B:3} the
// result is {A:3}.
VersionVector frame_gaps(const VersionVector& held, const VersionVector& claimed, ActorId own_actor) {
  VersionVector::Map gaps;
  for (const auto& [actor, seq] : claimed.entries()) {
    if (actor == own_actor) continue;
    // An actor missing from held counts as 0. The comparison below also keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t have = held.get(actor).value_or(0);
    if (seq > have) gaps.emplace(actor, seq - have);
  }
  return VersionVector::from_map(std::move(gaps));
}

WithheldStep step_withheld_frames(const std::optional<WithheldDemand>& prior, const SiblingTag& sibling,
                                  ActorId own_actor, const VersionVector& held, const VersionVector& claimed,
                                  const VersionVector& claim_vector, std::uint64_t time_a, std::uint64_t time_b,
                                  bool may_increment) {
  using Kind = WithheldStep::Kind;
  WithheldStep out;
  // Subtracts the smaller from the larger, so the order of the two times does not matter. Exactly
  // 86400 seconds apart does not lapse yet.
  const std::uint64_t apart = time_a > time_b ? time_a - time_b : time_b - time_a;
  if (apart > kWithheldLapseSeconds) {
    out.kind = Kind::Lapsed;
    return out;
  }
  const std::uint64_t withheld = withheld_count(held, claimed, own_actor);
  auto armed = [&](std::uint32_t strikes) {
    out.kind = Kind::Armed;
    // Each arming replaces the basis with the current claim, so the next step asks about the
    // frames claimed now.
    out.demand = WithheldDemand{claimed, claim_vector, strikes};
    return out;
  };
  // Strikes grow only while the claim vector equals the one the demand was armed against.
  if (prior && prior->sibling == claim_vector) {
    if (withheld == 0) return out;
    if (!may_increment) return armed(prior->strikes);
    // Measured against the earlier claim, so frames claimed since then earn no strike. With basis
    // {A:5}, claimed {A:7} and held {A:5}, withheld is 2 but still is 0, and the demand ends.
    const std::uint64_t still = withheld_count(held, prior->basis, own_actor);
    if (still == 0) return out;
    const std::uint32_t strikes = plus_one(prior->strikes);
    // With a limit of 2, a demand armed at 0 goes to 1, then 2, and fires on the third counted
    // step.
    if (strikes > kStrikeLimit) {
      out.kind = Kind::Fired;
      out.sibling = sibling;
      out.withheld = still;
      return out;
    }
    return armed(strikes);
  }
  if (prior) return armed(0);
  if (withheld == 0) return out;
  return armed(0);
}

DivergenceStep step_divergence(const std::optional<DivergenceDemand>& prior, const SiblingTag& sibling,
                               const DivergenceObservation& observation, bool may_increment) {
  using Kind = DivergenceStep::Kind;
  DivergenceStep out;
  if (!observation.diverged) return out;
  std::uint32_t strikes = 0;
  if (prior) {
    // Without may_increment the strikes are kept as they are, so such a call re-arms a demand
    // holding 2 and does not fire it.
    strikes = may_increment ? plus_one(prior->strikes) : prior->strikes;
    if (strikes > kStrikeLimit) {
      out.kind = Kind::Fired;
      out.sibling = sibling;
      return out;
    }
  }
  out.kind = Kind::Armed;
  out.demand = DivergenceDemand{observation, strikes};
  return out;
}

ClaimComparison compare_claims(std::span<const ClaimSummary> history, const ClaimSummary& sibling,
                               const ClaimSummary& target, bool comparable) {
  ClaimComparison out;
  if (!comparable || sibling.vector != target.vector) {
    out.code = 4;
    return out;
  }
  // Looks for a contradiction between two present summaries with the same vector. Against a target
  // with sequence 10 and position 50, sequence 8 at position 60 gives 1, and sequence 12 at
  // position 40 gives 2.
  auto hit = [&](const ClaimSummary& other) -> std::optional<std::uint8_t> {
    if (!target.present || !other.present || other.vector != target.vector) return std::nullopt;
    if (other.position == target.position) {
      if (other.digest != target.digest) return 0;
      return std::nullopt;
    }
    if (other.sequence < target.sequence && other.position > target.position) return 1;
    if (other.sequence > target.sequence && other.position < target.position) return 2;
    // The positions are known to differ here, so one sequence number stands for two totals.
    if (other.sequence == target.sequence) return 3;
    return std::nullopt;
  };
  auto decide = [&](const ClaimSummary& other) -> bool {
    if (auto code = hit(other)) {
      out.code = *code;
      out.sequences = std::make_pair(other.sequence, target.sequence);
      return true;
    }
    return false;
  };
  // The sibling goes before the history, so its code wins when both would hit.
  if (decide(sibling)) return out;
  for (const ClaimSummary& past : history) {
    if (decide(past)) return out;
  }
  if (sibling.position == target.position) {
    // Differing digests at one position already gave code 0 if both summaries were present, so 5
    // means that at least one was not.
    out.code = sibling.digest == target.digest ? 7 : 5;
  } else {
    out.code = 4;
  }
  return out;
}

ClaimStep step_claim_demand(const std::optional<ClaimDemand>& prior, const SiblingTag& sibling, bool not_idle,
                            std::uint8_t code, const VersionVector& vector) {
  ClaimStep out;
  // A match clears the demand whatever its prior state, including Fired.
  if (code == 7) {
    out.demand = ClaimDemand{vector, 0, 0, ClaimState::Cleared};
    return out;
  }
  if (!prior) {
    if (code == 4) {
      out.demand = ClaimDemand{vector, 0, 0, ClaimState::Cleared};
    } else {
      // Codes 0 to 3 count as the first strike at once; code 5 starts tracking with none.
      out.demand = ClaimDemand{vector, code == 5 ? 0u : 1u, 0, ClaimState::Tracking};
    }
    return out;
  }
  // A demand that has left Tracking keeps its vector and counts, so one that fired does not set
  // fired again.
  if (prior->state != ClaimState::Tracking) {
    out.demand = *prior;
    out.demand.state = ClaimState::Carried;
    return out;
  }
  // Strikes belong to one vector; a different one starts again from 0.
  const std::uint32_t start = prior->vector == vector ? prior->strikes : 0;
  // Code 4 neither adds nor removes strikes. It only lengthens the idle run, which lapses at 3 and
  // returns to 0 when not_idle is set.
  if (code == 4) {
    const std::uint32_t idle = not_idle ? 0 : plus_one(prior->idle);
    if (idle > kStrikeLimit) {
      out.demand = ClaimDemand{prior->vector, prior->strikes, idle, ClaimState::Lapsed};
    } else {
      out.demand = ClaimDemand{prior->vector, prior->strikes, idle, ClaimState::Tracking};
    }
    return out;
  }
  // Holds the strikes without adding one, and ends the idle run.
  if (code == 5) {
    out.demand = ClaimDemand{vector, start, 0, ClaimState::Tracking};
    return out;
  }
  const std::uint32_t strikes = plus_one(start);
  if (strikes > kStrikeLimit) {
    out.demand = ClaimDemand{vector, strikes, 0, ClaimState::Fired};
    out.fired = sibling;
    return out;
  }
  out.demand = ClaimDemand{vector, strikes, 0, ClaimState::Tracking};
  return out;
}

}  // namespace tovel::sync_protocol
