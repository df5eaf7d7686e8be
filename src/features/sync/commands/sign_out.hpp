#pragma once
// Signing out: the relay's session ends (or, when the relay cannot be reached, only this device's),
// every key held in memory is wiped, the silent-unlock record and the refresh token leave the
// keyring and the configuration no longer names the account. The account row's identity, the vault
// stores and their history stay for the next sign-in.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "features/sync/account/relay.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kLogoutTag = 12;

// The local side, after the relay's (`sign_out`) was tried.
Result<void> handle_logout_request(AccountRelay& relay, AccountStore& store, UnlockedKeys& unlocked,
                                   SessionKeys& session_keys, SyncState& state, AppState& config);

DispatchRow logout_row();

// `sync_logout`.
Result<nlohmann::ordered_json> sync_logout(SyncScheduler& scheduler);

}  // namespace tovel::sync
