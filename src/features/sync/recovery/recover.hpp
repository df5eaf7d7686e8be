#pragma once
// Recovering a synced copy from the relay as a new local vault: the checks (one destination, no
// copy open here, a closed copy only with a fresh copy asked for, an empty destination, a root
// this account made), the folder, the vault's registration, its records and keys. Closed stores a
// fresh copy replaces are staged before and closed after; a failure before the identity is
// written puts them back live, one after it leaves them staged for the next store walk.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "features/sync/recovery/destination.hpp"
#include "features/sync/recovery/picker.hpp"
#include "features/sync/recovery/rejoin.hpp"

namespace tovel::sync {

// The root's adoption material, its certified chain with it.
struct RecoverableRoot {
  DerivedVaultKeys keys;
  std::optional<LineageChain> chain;
};
Result<RecoverableRoot> check_recoverable(const RelayReads& reads, sync_protocol::KeyView wrapping_key,
                                          const VaultIndexEntry& entry, const VaultsResponse& list,
                                          RecoveryServices& services, sync_protocol::RandomBytes& random);

struct StagedStore {
  std::string local_vault_id;
  std::filesystem::path staged;
};
// Nothing stays staged on a failure.
Result<std::vector<StagedStore>> open_staged_stores(SyncDb& sync, const std::vector<std::string>& local_ids);
void close_staged_stores(const std::vector<StagedStore>& staged);
void put_back_staged_stores(const std::vector<StagedStore>& staged, SyncDb& sync);

struct RecoveryRequest {
  std::string vault_hex;
  std::optional<std::string> folder;
  std::optional<std::string> name;
  bool fresh_copy = false;
};

// The vault-list entry of the recovered vault.
nlohmann::ordered_json recovered_vault_entry(const Vault& vault);

Result<Vault> serve_recovery_request(RejoinContext& context, SessionKeys& session_keys, const SyncConfig& sync_config,
                                     const RecoveryRequest& request, const std::filesystem::path& default_parent);

}  // namespace tovel::sync
