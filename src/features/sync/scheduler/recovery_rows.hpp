#pragma once
// The dispatch rows of rejoining and recovering vaults: listing the account's copies on the relay,
// recovering one as a new vault, rejoining a vault to the copy that replaced it, and telling what
// such a rejoin would join. Each reads the managed `RecoveryServices`; while nothing registers it
// the rows answer "sync state is not initialised".

#include <optional>
#include <string>

#include "features/sync/recovery/recover.hpp"
#include "features/sync/scheduler/dispatch.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kListRemoteVaultsTag = 23;
inline constexpr std::uint8_t kRecoverVaultTag = 24;
inline constexpr std::uint8_t kRejoinVaultTag = 26;
inline constexpr std::uint8_t kRejoinTargetTag = 27;

struct RecoverVaultArguments final : RequestArguments {
  explicit RecoverVaultArguments(RecoveryRequest r) : request(std::move(r)) {}
  RecoveryRequest request;
};

// A vault's local id, and for a rejoin the successor the user confirmed.
struct RejoinArguments final : RequestArguments {
  RejoinArguments(std::string id, std::optional<VaultId> confirmed) : vault_id(std::move(id)), expected(confirmed) {}
  std::string vault_id;
  std::optional<VaultId> expected;
};

// Where a recovery by name puts its folder: the default vault location of the application's
// environment (the process's when no vault services are managed).
Result<std::filesystem::path> recovery_default_parent(AppHandle& app);

DispatchRow list_remote_vaults_row();
DispatchRow recover_vault_row();
DispatchRow rejoin_vault_row();
DispatchRow rejoin_target_row();

}  // namespace tovel::sync

TOVEL_MANAGED_STATE(tovel::sync::RecoveryServices);
