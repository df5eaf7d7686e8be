#pragma once
// The recovery picker: the account's synced copies on the relay with the storage they use, each
// with the closed local store that still holds it here (if any) and the reason a recovery would be
// refused now. Copies open in a registered vault here are left out, as is a second copy of a root.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/sync/recovery/staged_stores.hpp"
#include "features/sync/recovery/target.hpp"

namespace tovel::sync {

struct RecoveryUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t allowance_bytes = 0;
  bool near_limit = false;
};
// The sum saturates; near the limit at 90 % of the allowance (always, for an allowance of 0).
RecoveryUsage recovery_usage(const VaultsResponse& list);

struct RecoveryCandidates {
  std::vector<RemoteVault> vaults;
  RecoveryUsage usage;
  nlohmann::ordered_json serialize() const;
};

// Who holds a synced copy here: a registered vault (open here), or the smallest unregistered
// local id and the vault id its store holds.
struct StoreHolder {
  bool open_here = false;
  std::string store_id;
  VaultId held_vault{};
};
std::optional<StoreHolder> closed_store_holding_vault(const StoreBaseSurvey& survey, const VaultId& vault);
std::optional<StoreHolder> closed_store_holding_root(const StoreBaseSurvey& survey, const RootId& root);

// `RecoverOtherVaultUnreadable` naming the first unreadable store's vault; none without problems.
std::optional<AppError> unreadable_store_refusal(const StoreBaseSurvey& survey, AppState& config);

Result<RecoveryCandidates> list_recovery_candidates(const RelayReads& reads, SyncDb& sync, AppState& config,
                                                    SessionKeys& session_keys, const SyncConfig& sync_config,
                                                    RecoveryServices& services);

}  // namespace tovel::sync
