// Displacements: a peer's register won a path another page holds with synced content. The
// occupant's current bytes and the winner's bytes at its former path are published first, then,
// under the write lock and only while the winner's former file is still what was published, the
// path is rebound to the winner, the occupant moves to a conflict copy (or is retired when it was
// deleted) and the winner's former file goes to the trash.
#pragma once

#include <cstdint>
#include <vector>

#include "features/sync/drive/late_effects/scope.hpp"

namespace tovel::sync {

// Each displacement in order; one that fails is reported as its path's failure and the others go
// on, unless the failure is round-scoped. Seqs of registry frames minted join `journaled`.
Result<void> apply_displacements(LateEffectsScope& scope, const std::vector<Displacement>& displacements,
                                 std::uint64_t registry_at, std::vector<std::uint64_t>& journaled,
                                 LateEffects& accumulator);

}  // namespace tovel::sync
