// Interrupted relay purges: a supersede writes a marker for the page it retires before it asks the
// relay to purge it. Each marker still standing is replayed whole: the path's identity re-minted
// when the supersede stopped before that, the relay made to hold every registry frame this device
// stored, the page purged on the relay and in sync.db, and the marker cleared last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/late_effects/scope.hpp"

namespace tovel::sync {

// Markers replayed per pass.
inline constexpr std::size_t kPendingPurgeCap = 256;

// One turn over at most `kPendingPurgeCap` markers in the order they were written. Touches no
// file of the vault folder.
Result<void> replay_pending_purges(LateEffectsScope& scope, std::uint64_t registry_at, LateEffects& accumulator);

// Asks the relay how far it holds this device's registry frames and, when it lacks any, ships them
// again and asks once more; still lacking some is the `Sync` error "the relay has not
// acknowledged this device's registry frames; the purge they retire waits for a later round".
// Registry frames the relay serves meanwhile join `accumulator`.
Result<void> await_registry_acknowledgement(RelayVaultContext& relay, SyncDb& db, const VaultId& vault,
                                            std::string_view local_id, std::uint64_t actor, PushRegistry registry,
                                            std::uint64_t registry_at, LateEffects& accumulator);

}  // namespace tovel::sync
