#pragma once
// One pass of the asset lane over one vault inside a sync round: the scan, the delete-everywhere
// intents discharged, this device's entries that name nothing withdrawn, the register writes pushed
// under a counter that is never drawn twice, then the bytes uploaded and fetched within the pass's
// budget, the fetch leg remembering where it stopped. Nothing survives a pass but the stores.

#include <filesystem>
#include <string>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/moving.hpp"
#include "features/sync/drive/assets/project.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Bytes one pass may move, as its log records name the budget.
inline constexpr std::uint64_t kAssetPassBudget = 33'554'432;

// What the round hands one pass.
struct AssetLaneInputs {
  RelayVaultContext& relay;
  SyncDb& db;
  AccountStore& account;
  FileWriteLock& write_lock;
  ExhaustionState& exhaustion;
  SyncState& state;
  std::string vault;  // the local vault id
  sync_protocol::VaultId sync_id{};
  sync_protocol::KeyView asset_key;
  ActorId device_actor = 0;
  std::filesystem::path root;
  std::uint64_t registry_at = 0;  // the vault's registry cursor, which the push names
  // Set when this round's register answer was applied and held fewer than 256 records: only then
  // can the lane tell that an own entry without bytes is not waiting on a record still to come.
  bool withdrawal_allowed = false;
  AssetProgressCallback progress;
  ScanContext scan;                                              // new identities and conflict stamps
  sync_protocol::RandomBytes* nonces = &sync_protocol::os_random_bytes();  // seals and sessions
  const Clock* clock = &system_clock();                          // conflict copies of fetched bytes
  TrashFile trash;                                               // the desktop trash unless given
  RoundScopedTest round_scoped;                                  // the round's failure policy unless given
};

// Errors of the scan, the stores, the file system and the relay end the pass; rows already stored
// stay stored. One asset's failed transfer only marks that asset.
Result<void> run_asset_lane(const AssetLaneInputs& in);

}  // namespace tovel::sync
