#pragma once
// The arithmetic of the fork alarm: frame gaps between version vectors and the
// step functions that advance one stored demand by one observation. Each step is
// deterministic and keeps no state; the caller stores the demand it returns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {

// Seconds after which a withheld-frames demand lapses.
inline constexpr std::uint64_t kWithheldLapseSeconds = 86'400;
// A demand fires once its strikes exceed this.
inline constexpr std::uint32_t kStrikeLimit = 2;

// Who the observation came from; what both members mean is the fork alarm's.
struct SiblingTag {
  std::string id;
  std::string ref;
  friend bool operator==(const SiblingTag&, const SiblingTag&) = default;
};

// Per actor of `claimed` (the own actor excluded) the frames claimed beyond `held`.
VersionVector frame_gaps(const VersionVector& held, const VersionVector& claimed, ActorId own_actor);

struct WithheldDemand {
  VersionVector basis;    // what the sibling claimed when the demand was armed
  VersionVector sibling;  // the sibling vector it was armed against
  std::uint32_t strikes = 0;
  friend bool operator==(const WithheldDemand&, const WithheldDemand&) = default;
};

struct WithheldStep {
  enum class Kind : std::uint8_t { None, Lapsed, Armed, Fired };
  Kind kind = Kind::None;
  WithheldDemand demand;        // Armed
  SiblingTag sibling;           // Fired
  std::uint64_t withheld = 0;   // Fired
};

WithheldStep step_withheld_frames(const std::optional<WithheldDemand>& prior, const SiblingTag& sibling,
                                  ActorId own_actor, const VersionVector& held, const VersionVector& claimed,
                                  const VersionVector& claim_vector, std::uint64_t time_a, std::uint64_t time_b,
                                  bool may_increment);

struct DivergenceObservation {
  bool diverged = false;
  VersionVector vector;
  Hash digest{};
  friend bool operator==(const DivergenceObservation&, const DivergenceObservation&) = default;
};

struct DivergenceDemand {
  DivergenceObservation observation;
  std::uint32_t strikes = 0;
  friend bool operator==(const DivergenceDemand&, const DivergenceDemand&) = default;
};

struct DivergenceStep {
  enum class Kind : std::uint8_t { None, Armed, Fired };
  Kind kind = Kind::None;
  DivergenceDemand demand;  // Armed
  SiblingTag sibling;       // Fired
};

DivergenceStep step_divergence(const std::optional<DivergenceDemand>& prior, const SiblingTag& sibling,
                               const DivergenceObservation& observation, bool may_increment);

// One observation taken from a heartbeat claim record.
struct ClaimSummary {
  std::uint64_t position = 0;  // total of the claim's totals
  Hash digest{};               // the claim's pages digest
  std::uint64_t sequence = 0;  // the claim's count
  VersionVector vector;        // the claim's registry vector
  bool present = false;        // the claim's marker
};

struct ClaimComparison {
  std::uint8_t code = 4;
  // Codes 0 to 3: the sequence counters of the sibling summary hit and of the target.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sequences;
};

ClaimComparison compare_claims(std::span<const ClaimSummary> history, const ClaimSummary& sibling,
                               const ClaimSummary& target, bool comparable);

enum class ClaimState : std::uint8_t { Tracking = 0, Carried = 1, Cleared = 2, Lapsed = 3, Fired = 5 };

struct ClaimDemand {
  VersionVector vector;
  std::uint32_t strikes = 0;
  std::uint32_t idle = 0;
  ClaimState state = ClaimState::Tracking;
  friend bool operator==(const ClaimDemand&, const ClaimDemand&) = default;
};

struct ClaimStep {
  ClaimDemand demand;
  std::optional<SiblingTag> fired;  // set when the demand fired
};

ClaimStep step_claim_demand(const std::optional<ClaimDemand>& prior, const SiblingTag& sibling, bool not_idle,
                            std::uint8_t code, const VersionVector& vector);

}  // namespace tovel::sync_protocol
