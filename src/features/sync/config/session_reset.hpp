// The reset of the sync thread's in-memory session state that follows a sign-out, a change of relay
// address or starting sync over on this device.
#pragma once

#include <cstddef>
#include <expected>

#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

// The `Sync` error "sync-state lock poisoned".
AppError sync_state_poisoned_error();

// The outcome of resetting one part: done, or its lock was poisoned and the part left alone.
using PartReset = std::expected<void, LockPoisoned>;

// The separately locked parts of the sync state, in the order the reset takes them. Each call takes
// its part's lock, resets the part and releases the lock before returning, so the reset never holds
// two of them at once.
class SyncSessionParts {
 public:
  // The further tables of the round caches, emptied as parts 3 to 6.
  static constexpr std::size_t kRoundCaches = 4;

  virtual ~SyncSessionParts() = default;

  // 1. The cached list held beside the state becomes absent. Its lock is taken even when poisoned:
  //    an absent list is a sound state whatever a failed holder left there.
  virtual void forget_cached_list() = 0;
  // 2. The record of per-vault tables that the rounds keep is replaced by a fresh, empty one; the old
  //    record is dropped.
  virtual PartReset renew_round_record() = 0;
  // 3. to 6. Round cache `index` (0 to 3) is emptied; its entries are dropped and its allocated
  //    capacity kept.
  virtual PartReset empty_round_cache(std::size_t index) = 0;
  // 7. Every vault's status entry stays but loses its round status: last error (message, error
  //    kind and fields, trace id), round progress, refusal marks and other flags are cleared.
  virtual PartReset clear_round_status() = 0;
  // 8. The heartbeat record (the attestation this device last published, the siblings' heartbeats
  //    it acknowledged, the siblings it holds as suppressed, the vault claims and the fork-check
  //    demands) is emptied: it belongs to the session, and the device actor, that ends. A start over
  //    kept past it would judge the siblings against the attestation of the actor it replaced.
  virtual PartReset forget_heartbeat_record() = 0;
};

// Resets the parts in order. From part 2 on, a poisoned lock ends the reset with
// `sync_state_poisoned_error()`; the parts already reset stay reset, the later ones are not touched.
Result<void> reset_sync_session_state(SyncSessionParts& state);

}  // namespace tovel::sync
