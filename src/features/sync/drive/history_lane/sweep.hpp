// The history sweep: this device's shared history settled against every key the relay holds for
// the vault's history plane, as a sweep walk read them from one capture point. It decides whether
// polling starts the plane over, whether a fresh device takes the capture point as its cursor,
// which of this device's shared records go up again, and what becomes of records this device
// minted under an older actor.
#pragma once

#include <cstdint>
#include <set>

#include "features/sync/drive/history_lane/merge.hpp"

namespace tovel::sync::history_lane {

using CoordinateSet = std::set<Coordinate>;  // (actor, seq), ascending

struct HistorySweepReport {
  std::uint64_t keys = 0;
  bool cursor_reset = false;     // the cursor went back to 0 from above it
  bool capture_adopted = false;  // the capture point became the cursor
  std::uint64_t reshipped = 0;   // shared records turned pending again
  std::uint64_t confirmed = 0;   // older actors' pending records the relay holds
  std::uint64_t rekeyed = 0;     // older actors' records moved to this actor
  friend bool operator==(const HistorySweepReport&, const HistorySweepReport&) = default;
};

// `snapshot`: this device's records under its current actor that were shared before the walk.
Result<HistorySweepReport> sweep_shared_history(HistoryLaneContext& context, const CoordinateSet& relay_keys,
                                                std::uint64_t capture, const CoordinateSet& snapshot);

// True when this store holds no record, skipped row or owed delete at the coordinate.
Result<bool> relay_history_key_unknown(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                       std::uint64_t actor, std::uint64_t seq);

}  // namespace tovel::sync::history_lane
