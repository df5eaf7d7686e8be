#pragma once
// Setting up the account's first recovery kit, replacing it, and the sweep that brings every root
// under the kit in force. Each job runs on the sync thread with the unlocked wrapping key in hand;
// the relay client is locked per relay exchange, every exchange runs under the session retry, and
// races with other devices are settled by the relay's kit generation (the loser adopts the winner).

#include <cstdint>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/keys/cover.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct KitJob {
  sync_protocol::KeyView wrapping_key;
  AccountStore& store;
  SyncDb& sync;
  SharedRelayClient& shared;
  AppState& config;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

// A first kit: the relay's when it already holds one (adopted, nothing minted), otherwise a fresh
// seed installed before the relay sees it. Either way the kit ends pending and swept.
Result<void> create_recovery_kit(const KitJob& job);
// A new seed at the next generation; true when the rotation ended by adopting another device's
// kit instead of this device's new one.
Result<bool> rotate_recovery_kit(const KitJob& job);
// Zero counts, with no relay request, when the account holds no kit.
Result<CoverReport> run_kit_cover_sweep(const KitJob& job);
// The sweep after a kit change: a failure is logged, never returned, since the kit is in force.
void finish_kit_cover_sweep(const KitJob& job);

Result<void> mark_kit_pending(AccountStore& store);

// The row's unpublished seed put on the relay with the account-write capability for its origin.
Result<void> publish_minted_kit_seed(RelayClient& client, sync_protocol::KeyView wrapping_key, AccountStore& store,
                                     const RelayPacing& pacing = {});
// True when the relay stored the seed at `current_generation` + 1; false when another kit holds
// that generation already.
Result<bool> put_minted_kit_seed(RelayClient& client, AccountStore& store, sync_protocol::KeyView wrapping_key,
                                 sync_protocol::ByteView wrapped_seed, std::uint64_t current_generation,
                                 const RelayPacing& pacing = {});
// After a refused publish: an adopted kit is marked pending; nothing adopted is `KitSeedRefused`.
Result<void> reconcile_kit_with_session(const KitJob& job);
Result<KitReconcileOutcome> reconcile_kit_for_rotation(const KitJob& job);

}  // namespace tovel::sync
