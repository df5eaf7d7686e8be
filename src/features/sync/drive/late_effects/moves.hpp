// Pending moves: registry application moved a page to a new path in sync.db and left an obligation
// to move its file. Each obligation is carried out when that is still safe (the destination free,
// the source still the file it named); otherwise it is retired and the file syncs as itself.
#pragma once

#include <cstddef>

#include "features/sync/drive/late_effects/scope.hpp"

namespace tovel::sync {

// Obligations read per pass; one more is read to know whether any were left over.
inline constexpr std::size_t kPendingMoveCap = 256;

// One turn over at most `kPendingMoveCap` obligations in the order they were recorded. Store
// errors of the listing, of the page and register lookups and of clearing an obligation end the
// pass; a rename that fails keeps its obligation and is reported as the source's failure.
Result<void> drain_pending_moves(LateEffectsScope& scope);

}  // namespace tovel::sync
