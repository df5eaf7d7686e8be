#pragma once
// Gathers what one vault's sync status is decided from: the configuration's sync section, the
// installed session, the vault's sync store, its in-memory sync state, the history store, the
// unlocked keys, the disk-full flags and the watcher's degraded episode. Each source is read under
// its own lock for one read, one after another; nothing is written and the relay is never asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "features/history/db/mod.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/sync/status/vault_status.hpp"
#include "features/watch/state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync {

struct VaultStatusSources {
  std::shared_ptr<SyncDb> sync_db;
  std::shared_ptr<UnlockedKeys> unlocked;
  std::shared_ptr<SyncState> state;
  std::shared_ptr<AccountStore> account;
  std::shared_ptr<SessionKeys> session_keys;
  std::shared_ptr<AppState> config;
  std::shared_ptr<ExhaustionState> exhaustion;
  std::shared_ptr<history::HistoryDb> history;  // optional: no history counts without it
  std::shared_ptr<watch::WatchState> watch;     // optional: never degraded without it
  std::function<std::uint64_t()> now_ms;        // Unix milliseconds; the system clock when empty
};

// 0 no e-mail, 1 no session installed, 3 the session-expired mark set, else 2.
Result<AccountState> read_account_state(AccountStore& account, const std::optional<std::string>& email);

// True when the error carries a store-damage verdict that is neither a full disk nor a poisoned lock.
bool is_store_damage(const AppError& error);

// The stored data key does not open under the signed-in account's key and no matching root row
// opens; false without a stored vault id or a cached account key.
bool vault_offers_reset(const VaultStatusSources& in, std::string_view vault, const std::optional<VaultId>& vault_id,
                        const SyncConfig& config, std::uint64_t now_secs);

// Assets whose bytes are moving, owed to the relay or owed to this device.
std::uint32_t assets_awaiting_transfer(const struct AssetStatusInputs& inputs);

Result<VaultSyncStatus> build_sync_status(const VaultStatusSources& in, std::string_view vault);

// `sync_status`: the sources fetched from the application's managed states.
Result<Json> sync_status(std::string vault_id, AppHandle& app);

}  // namespace tovel::sync
