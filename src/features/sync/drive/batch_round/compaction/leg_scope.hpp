#pragma once
// What every stage of the compaction leg works with, and the floor a cut gives.

#include <cstdint>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"

namespace tovel::sync {

// Everything the leg works with, all the caller's. The caller holds the relay client's lock and
// the resident pages.
struct CompactionScope {
  RelayVaultContext& relay;
  SyncDb& db;
  std::string_view local_id;
  const VaultId& vault;
  ActorId actor = 0;
  KeyView key;
  sync_protocol::RandomBytes& random;
  // The round's batch push, for the commits of staged uploads.
  PushRegistryBatch push;
  std::uint64_t registry_at = 0;
};

// Every actor with its seq rounded down to a multiple of 64; actors rounding to 0 left out.
VersionVector compaction_floor(const VersionVector& cut);

}  // namespace tovel::sync
