// The one way into a vault's sync round. Around the legs it does what belongs to the round as a
// whole: it refuses a folder that is not the vault's, outlives an expired session (one refresh and
// one more run), rebuilds an unusable sync store once, reconciles the index with the files the
// round wrote, measures the relay's advisory frontier, and turns the relay's refusals into the
// vault's marks rather than round errors.
#pragma once

#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// The store's damage verdict in the chain, and neither a full disk nor a passing store fault.
bool error_calls_for_reseed(const AppError& error);

// A `Sync` error whose text begins "relay history diverges".
bool is_history_divergence_error(const AppError& error);

// Success with whether the round left changes (files written, removed or moved; a reseed tried;
// work left for another round), or the round's error.
Result<bool> enter_sync_round(const RoundInputs& inputs, bool heartbeat_due, bool explicitly_requested);

}  // namespace tovel::sync
