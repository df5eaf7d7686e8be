// The vault's identity on the relay put right once per process for each relay address: the root
// record (re-founded when the relay lost a root never committed past epoch 0, genesis-bound when it
// was published but never bound, otherwise checked against what this device committed) and the
// sealed vault label. Nothing new is created and no lineage moves: what this device already holds
// goes out again, or the round stops.
#pragma once

#include <optional>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

struct RepublishInputs {
  const VaultId& synced_vault;
  std::string_view local_id;
  const std::optional<HeldRoot>& held_root;
  const std::optional<sync_protocol::Key32>& account_write;
  // Derived from the generation key by the caller, who wipes it.
  sync_protocol::KeyView write_capability;
  // Locked by the caller for the whole step.
  RelayClient& client;
  AccountStore& account;
  UnlockedKeys& unlocked;
  SyncState& state;
  std::string_view vault_label;
  RoundClock& clock;
  sync_protocol::RandomBytes& random;
  RelayPacing pacing;
};

// Skipped when the pair (the client's base address, the synced vault) was already done in this
// process. A label that could not be read or put only warns, and the pair stays out of the set so
// that the next round runs the whole step again.
Result<void> republish_vault_identity(const RepublishInputs& in);

}  // namespace tovel::sync
