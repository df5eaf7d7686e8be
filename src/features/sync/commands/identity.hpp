#pragma once
// A vault's sync identity repaired from the front end: an unreadable sync store rebuilt (onto the
// same permanent identity when this device knows it, else onto a new lineage the other devices
// rejoin), a new permanent identity, and the held identity published on the relay again. The work
// runs on the sync thread; the commands ask for a round of the vault after a success.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/sync/transition/outcome.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kRebuildVaultTag = 18;

inline constexpr std::string_view kRebuildReadableError =
    "this vault's sync data can be read, so there's nothing to rebuild";
inline constexpr std::string_view kRebuildKeptIdentityLog =
    "unreadable sync store rebuilt onto a fresh generation of the same vault";
inline constexpr std::string_view kRebuildClaimedRootLog =
    "unreadable sync store rebuilt onto the root its unfinished publish had already claimed";
inline constexpr std::string_view kRebuildNewLineageWarning =
    "this device knew no permanent identity for the vault it rebuilt; it joined the relay as a new lineage and "
    "every other device will be asked to rejoin";
inline constexpr std::string_view kRebuildDroppedTransitionWarning =
    "a lineage transition was open over the store this rebuild discards; the rebuild's own hand-over replaces it";
inline constexpr std::string_view kRebuildLabelWarning =
    "sealed vault-label publish failed after the rebuild; recovery lists will show the opaque vault id";

enum class RebuildOutcome : std::uint8_t { KeptIdentity, NewIdentity };
// "KeptIdentity" / "NewIdentity".
std::string_view rebuild_outcome_label(RebuildOutcome outcome);

struct RebuildVaultInput {
  SharedRelayClient& shared;
  SyncDb& sync;
  // Null when the account database did not open in this run.
  AccountStore* account;
  UnlockedKeys& unlocked;
  SessionKeys& session_keys;
  SyncState& state;
  AppState& config;
  SharedReachability& reachability;
  sync_protocol::RandomBytes& random = sync_protocol::os_random_bytes();
  const Clock& clock = system_clock();
};

Result<RebuildOutcome> handle_rebuild_vault_request(std::string_view vault_id, const RebuildVaultInput& input);

// The store discarded and the vault's identity built again, once the store's failure shows it is
// damaged (never for a store of a newer or another build, nor for a passing cause). `c` carries the
// stores, the keys, the relay client, the vault id and the account key; `name` is the vault's label.
Result<RebuildOutcome> rebuild_vault_sync_store(TransitionContext& c, std::string_view name);

// Deletes the vault's `vault_roots` row of the signed-in account (or unclaimed) and, once no row
// of the account names its root any more, that root's refused lineages.
Result<void> forget_vault_root_row(AccountStore& store, std::string_view vault_id);

DispatchRow rebuild_vault_row();

// One queued request naming the vault (tags 18 to 20, 25, 32), waited for; a success asks for a
// round of the vault.
Result<nlohmann::ordered_json> send_then_round(SyncScheduler& scheduler, std::uint8_t tag, std::string vault_id);

// `sync_rebuild_vault`, `sync_new_vault_identity`, `sync_reestablish_vault`.
Result<nlohmann::ordered_json> sync_rebuild_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                  AppState& state);
Result<nlohmann::ordered_json> sync_new_vault_identity(std::string vault_id, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_reestablish_vault(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db,
                                                      AppState& state);

}  // namespace tovel::sync
