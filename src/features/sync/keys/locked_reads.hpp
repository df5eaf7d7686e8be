#pragma once
// Relay reads of the sweeps over every root of the account, each taking the relay client's lock
// for that one request ("relay client lock poisoned" when poisoned) and releasing it after.

#include <optional>

#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline Result<VaultsResponse> list_relay_vaults_locked(SharedRelayClient& shared, const RelayPacing& pacing) {
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  return list_relay_vaults(**client, pacing);
}

inline Result<std::optional<RootRecord>> get_root_record_locked(SharedRelayClient& shared, const RootId& root,
                                                                const RelayPacing& pacing) {
  auto client = lock_relay_client(shared);
  if (!client) return std::unexpected(std::move(client.error()));
  return get_root_record(**client, root, pacing);
}

}  // namespace tovel::sync
