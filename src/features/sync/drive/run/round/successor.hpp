// The question a round asks the relay after a refusal or a missing key: does the account's vault
// index name a successor for this generation? Then the vault is offered a rejoin rather than a
// restart, and the marks that would ask for a restart go.
#pragma once

#include <string_view>

#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Nothing when the rejoin-offer mark is already set. Otherwise lists the relay's vaults under the
// session retry; when the entry for `synced` names a successor: the info record, the rejoin-offer
// mark set, the root-mismatch and relay-lost marks cleared. A relay failure is dropped; only a mark
// that cannot be set (or read) is returned.
Result<void> check_generation_successor(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                        const Clock& clock, std::string_view local_id, const VaultId& synced);

// The round gate's form, for a vault whose generation key is not held.
Result<void> offer_successor_rejoin(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                    const Clock& clock, std::string_view local_id, const VaultId& synced);

// The round entry's form after a refusal: the synced vault id read from the store first (nothing
// to do without one, or when it cannot be read).
Result<void> offer_rejoin_after_refusal(SyncState& state, SharedRelayClient& relay, AccountStore& account,
                                        SyncDb& sync_db, const Clock& clock, std::string_view local_id);

// The round entry's form after a root mismatch: when the relay's record of the root this device
// holds has moved to a later epoch with no successor root (another device handed the root to a
// fresh generation), the vault follows it as it follows a lost race: a `Rejoin` of that root is
// staged, and another round asked for, whose transition gate rejoins the root's current
// generation with its hand-over record and the rollback rule checked. Nothing is staged over an
// open transition, or when the vault's root row is not for its synced generation. True when a
// rejoin was staged.
Result<bool> follow_root_handover(SyncState& state, AccountStore& account, SyncDb& sync_db, std::string_view local_id,
                                  const err::RootMismatch& mismatch);

}  // namespace tovel::sync
