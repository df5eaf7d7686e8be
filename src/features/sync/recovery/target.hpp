#pragma once
// What a rejoin would join, asked before the user confirms it: the same successor walks and
// checks as the rejoin, answering a ready target, waiting, nothing or a refusal. Nothing is written
// but the vault's rejoin outcome.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "features/sync/recovery/rejoin.hpp"

namespace tovel::sync {

// One synced copy as the user sees it.
struct RemoteOnRelay {};
struct RemoteLastFolder {
  std::string path;
  std::string display_path;
};
struct RemoteClosedHere {
  std::string store_id;
  VaultId held_vault{};
  std::optional<RemoteLastFolder> last_folder;
};
struct RemoteVault {
  VaultId vault{};
  std::optional<std::string> label;
  std::uint64_t created_ms = 0;
  std::uint64_t bytes = 0;
  std::variant<RemoteOnRelay, RemoteClosedHere> state;
  std::optional<AppError> recover_refused;
  nlohmann::ordered_json serialize() const;
};
// The relay's seconds as milliseconds, saturating.
std::uint64_t created_ms_of(std::uint64_t created_at_secs);

struct TargetReady {
  RemoteVault target;
};
struct TargetWaiting {};
struct TargetNothing {};
struct TargetRefused {
  AppError reason;
};
using RejoinTarget = std::variant<TargetReady, TargetWaiting, TargetNothing, TargetRefused>;
nlohmann::ordered_json serialize_rejoin_target(const RejoinTarget& target);

// Proceed (none), or the error the target is refused with.
struct TargetRefusal {
  AppError error;
};
std::optional<TargetRefusal> rejoin_outcome_for_error(const RollbackVerdict& verdict);
// Every refused target leaves the vault's rejoin outcome at NeedsAction: the user must act.
Result<RejoinTarget> refused_rejoin_target(AppError error, SyncState& state, std::string_view local_vault_id);
// OnRelay, no refusal; the label only with the account key, a failed read passed over as none.
RemoteVault rejoin_target_entry(const VaultIndexEntry& entry, const std::optional<Key32>& wrapping_key,
                                RecoveryServices& services);

// The rejoin target request of one vault.
Result<RejoinTarget> serve_rejoin_target(RejoinContext& context, SessionKeys& session_keys,
                                         const SyncConfig& sync_config, std::string_view local_vault_id);

}  // namespace tovel::sync
