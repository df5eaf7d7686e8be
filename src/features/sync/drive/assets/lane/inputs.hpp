#pragma once
// What the round hands one pass of the asset lane, apart from the lane itself so that the
// pass's phases can name it.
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

}  // namespace tovel::sync
