/*
 * Resets the session parts in a fixed order and gives the same error whichever lock was poisoned,
 * so the caller can't tell from it where the reset stopped.
 */
#include "features/sync/config/session_reset.hpp"

namespace tovel::sync {

AppError sync_state_poisoned_error() { return AppError::sync("sync-state lock poisoned"); }

Result<void> reset_sync_session_state(SyncSessionParts& state) {
  state.forget_cached_list();
  if (!state.renew_round_record()) return std::unexpected(sync_state_poisoned_error());
  for (std::size_t i = 0; i < SyncSessionParts::kRoundCaches; ++i) {
    // A failure at index 2 leaves caches 0 and 1 emptied.
    if (!state.empty_round_cache(i)) return std::unexpected(sync_state_poisoned_error());
  }
  if (!state.clear_round_status()) return std::unexpected(sync_state_poisoned_error());
  if (!state.forget_heartbeat_record()) return std::unexpected(sync_state_poisoned_error());
  return {};
}

}  // namespace tovel::sync
