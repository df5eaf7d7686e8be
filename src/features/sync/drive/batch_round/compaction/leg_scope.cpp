/*
 * Rounds each actor's seq down to a whole leaf window of 64: 130 becomes 128, while 63 rounds to 0
 * and drops out.
 */
#include "features/sync/drive/batch_round/compaction/leg_scope.hpp"

#include "features/sync/db/gc.hpp"

namespace tovel::sync {

VersionVector compaction_floor(const VersionVector& cut) {
  VersionVector::Map out;
  for (const auto& [actor, seq] : cut.entries()) {
    if (const std::uint64_t rounded = seq - seq % kGcLeafWindow; rounded != 0) out.emplace(actor, rounded);
  }
  return VersionVector::from_map(std::move(out));
}

}  // namespace tovel::sync
