// The walk over everything the relay holds for a vault, taken when a vault syncs for the first time,
// when the heartbeat is due or when the relay found the poll's cursor ahead of it. Every answer
// carries the page plane (vectors and merkle summaries), the asset register plane and, when this
// device shares history, the history plane's keys; all three walk from one capture until done.
#pragma once

#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"

namespace tovel::sync {

struct SweepOutcome {
  // The registry stream the walk fetched again cannot be read under the vault's key; the
  // incoming leg ends with its refusal path.
  bool unreadable = false;
};

Result<SweepOutcome> run_sweep_walk(IncomingScope& scope);

// Every winner of the registry map whose register is not the one stored at its page's path (or
// whose page has no path) applied again, in map order, into one set of late effects.
Result<LateEffects> reconcile_registry_registers(RegistryState& state, SyncDb& db, std::string_view local_id,
                                                 KeyView key, RandomBytes& random);

}  // namespace tovel::sync
