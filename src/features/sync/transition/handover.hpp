#pragma once
// Moving a vault's root to a fresh generation with a compare-and-set on the relay, and the held
// root the local steps open. The relay step is marked once the relay took it, so a resume goes
// straight to the local steps; the sync store is rewritten only while it does not yet name the
// new generation, so a resume repeats only the steps still missing.
#include <optional>
#include <string_view>

#include "features/sync/db/types.hpp"
#include "features/sync/state/transition.hpp"
#include "features/sync/transition/outcome.hpp"

namespace tovel::sync {

// The account store's root row of the vault, else the root its sync store caches; "this vault
// holds no root key to finish its restart" without either.
Result<IdentityRoot> held_root_material(SyncDb& sync, AccountStore& store, std::string_view local_vault_id);
// The held root opened under the account key ("wrong password" when it does not open).
Result<Key32> open_held_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id, const RootId& root,
                             sync_protocol::KeyView account_key);

// Called by the dispatcher, which resolves again after a lost compare-and-set replaced the record.
Result<TransitionOutcome> hand_over_vault_root(TransitionContext& c, const transition::Handover& handover,
                                               bool relay_committed);

// The vault's keys for `generation` under its held root, replacing those of `old_generation`, and
// its sync state's working data and flags reset (its entry stays).
Result<void> seat_generation_keys(TransitionContext& c, const RootId& root, const VaultId& generation,
                                  const std::optional<VaultId>& old_generation);

}  // namespace tovel::sync
