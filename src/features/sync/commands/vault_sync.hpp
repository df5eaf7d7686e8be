#pragma once
// Sync on and off for one vault, and a round asked for now. Turning it on runs on the sync thread
// (the kit made ready, the vault's keys opened or created and published, its sealed label put, its
// assets recorded); turning it off runs in place and deletes nothing, so turning it on again
// resumes the same synced copy. Beside them the vault lookups the other sync commands share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/commands/managed_states.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kEnableVaultTag = 17;
inline constexpr std::string_view kLabelPublishWarning =
    "sealed vault-label publish failed; recovery lists will show the opaque vault id";
inline constexpr std::string_view kEnableAssetScanWarning =
    "the enable could not record the vault's assets; the first round will";

struct EnableVaultArguments final : RequestArguments {
  explicit EnableVaultArguments(std::string id) : vault_id(std::move(id)) {}
  std::string vault_id;
};

struct EnableVaultInput {
  SharedRelayClient& shared;
  SyncDb& sync;
  // Null when the account database did not open in this run.
  AccountStore* account;
  UnlockedKeys& unlocked;
  SessionKeys& session_keys;
  SyncState& state;
  AppState& config;
  SharedReachability& reachability;
  FileWriteLock& write_lock;
  // None when the vault's folder is not there to scan.
  std::optional<std::filesystem::path> folder;
  sync_protocol::RandomBytes& random = sync_protocol::os_random_bytes();
  const Clock& clock = system_clock();
};

Result<void> handle_enable_vault_request(std::string_view vault_id, const EnableVaultInput& input);

// The vault's registered folder, once its presence witness (under `data_root`) confirms it is
// still the vault.
Result<std::filesystem::path> resolve_present_vault(AppState& config, const std::filesystem::path& data_root,
                                                    std::string_view vault_id);
// The `name` of the vault's entry in the configuration's vault list.
Result<std::string> registered_vault_name(AppState& config, std::string_view vault_id);

// The vault's registered name sealed under its generation key and put as the relay's vault meta.
// Runs on a relay client the caller holds.
Result<void> publish_vault_label(RelayClient& client, SyncDb& sync, AccountStore& account, UnlockedKeys& unlocked,
                                 AppState& config, std::string_view vault_id,
                                 sync_protocol::RandomBytes& random = sync_protocol::os_random_bytes());

// A sync store that could not open because of its recorded migrations: newer than this build, or
// disagreeing with it; every other failure unchanged.
AppError classify_sync_store_error(AppError error);

// The body of `sync_disable_vault`. Takes the stores' and keys' locks one at a time and never
// talks to the relay.
Result<void> disable_vault_sync(std::string_view vault_id, SyncDb& sync, UnlockedKeys& unlocked, AccountStore& account,
                                SyncState& state, AppState& config);

// The root the vault is bound to: the account's reconciled root row, its plain root row, then the
// sync store's cached root; a source that fails to read names none.
std::optional<RootId> resolve_vault_root_id(SyncDb& sync, AccountStore& account, std::string_view vault_id,
                                            const VaultId& synced_vault_id);

DispatchRow enable_vault_row();

// `sync_enable_vault`, `sync_disable_vault`, `sync_vault`.
Result<nlohmann::ordered_json> sync_enable_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                 AppState& state);
Result<nlohmann::ordered_json> sync_disable_vault(std::string vault_id, SyncDb& sync_db, UnlockedKeys& unlocked,
                                                  AccountStore& account, SyncState& sync_state, AppState& state);
Result<nlohmann::ordered_json> sync_vault(std::string vault_id, SyncScheduler& scheduler,
                                          SharedReachability& reachability);

}  // namespace tovel::sync
