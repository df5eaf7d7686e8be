#pragma once
// The vault's sync identity as the round and the status read it, the page registry's listing and
// minting, the tombstone test and the status's list of live pages with whether each still owes
// frames to the relay.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// Creates the identity row when missing (enabled 1, key source 'derived'); otherwise changes only
// the vault id.
Result<void> store_vault_id(SyncDb& db, std::string_view vault, const VaultId& vault_id);
// False when there is no identity row.
Result<bool> sync_enabled(SyncDb& db, std::string_view vault);
// Every registered path, in byte order.
Result<std::vector<std::string>> registered_paths(SyncDb& db, std::string_view vault);
// The path's page id, or a fresh one drawn from `random` and registered (no register is written).
// A failed random source is an error; nothing is stored then.
Result<PageId> ensure_page_id(SyncDb& db, std::string_view vault, std::string_view path,
                              sync_protocol::RandomBytes& random);
// The tombstone flag of the page's register; false without a path or a register. An undecodable
// register fails with "corrupt local register for <path>: ...".
Result<bool> page_is_tombstoned(SyncDb& db, std::string_view vault, const PageId& page);

struct PendingFlag {
  std::string path;
  bool pending = false;  // some frame of this device's is above what the relay confirmed
  friend bool operator==(const PendingFlag&, const PendingFlag&) = default;
};
// Every registered path whose register is not a tombstone (no register, or one that does not
// decode, counts as live), in no particular order. A frame is owed when its seq is above the
// stream's confirmed mark, or above its armed re-ship floor when that is lower.
Result<std::vector<PendingFlag>> registry_with_pending_flags(SyncDb& db, std::string_view vault, std::uint64_t actor);

}  // namespace tovel::sync
