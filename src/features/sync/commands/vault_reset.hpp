#pragma once
// A synced vault repaired when it fell out of step with its relay copy: a saved key the current
// password no longer opens moves the vault onto a fresh lineage beside the old one, and this
// device's copy replaces the relay's when a round found the relay copy replaced, changed or
// unreadable with this device's key. Both run on the sync thread; the commands ask for a round of
// the vault after a success.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/transition/outcome.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kResetVaultTag = 25;
inline constexpr std::uint8_t kSupersedeVaultTag = 32;

inline constexpr std::string_view kResetKeyWorksError =
    "this vault's key works with the current password, so there's nothing to reset";
inline constexpr std::string_view kResetNoSavedKeyError =
    "this vault has no saved key to reset. Turn sync off and on again instead";
inline constexpr std::string_view kSupersedeNothingError =
    "this vault's synced copy hasn't been replaced and works with this device's key, so there's nothing to replace";

// The id, or "this vault has never been synced. Turn on sync, or use recovery instead".
Result<VaultId> require_synced_vault_id(const std::optional<VaultId>& synced);

// Whether the row's wrapped root opens under the key; false with no row.
bool root_opens_under_key(const std::optional<VaultRootRow>& row, sync_protocol::KeyView account_key);

// `c` carries the stores, the keys, the relay client, the vault id and the account key; `name` is
// the vault's label, published again on the new lineage.
Result<void> handle_reset_vault_request(TransitionContext& c, std::string_view name);
Result<void> handle_supersede_vault_request(TransitionContext& c, std::string_view name);

DispatchRow reset_vault_row();
DispatchRow supersede_vault_row();

// `sync_reset_vault`, `sync_supersede_vault`.
Result<nlohmann::ordered_json> sync_reset_vault(std::string vault_id, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_supersede_vault(std::string vault_id, SyncScheduler& scheduler);

// The command-table rows of the identity repairs (rebuild, new identity, re-establish), the key
// reset and the relay copy replaced.
void register_sync_repair_commands(CommandTable& table);

}  // namespace tovel::sync
