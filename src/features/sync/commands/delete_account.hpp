#pragma once
// Deleting the sync account: the master password is proved to the relay by the deletion itself,
// then this device forgets the account's rows and signs out. Offline or with no account nothing
// is derived and nothing is sent.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kDeleteAccountTag = 14;

struct DeleteAccountArguments final : RequestArguments {
  explicit DeleteAccountArguments(SecretBytes password) : password(std::move(password)) {}
  SecretBytes password;
};

struct DeleteAccountInput {
  SharedRelayClient& shared;
  AccountStore& store;
  UnlockedKeys& unlocked;
  SessionKeys& session_keys;
  SyncState& state;
  AppState& config;
  SharedReachability& reachability;
  DeviceRosterCache* roster = nullptr;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

Result<void> handle_delete_account_request(std::string_view master_password, const DeleteAccountInput& in);

DispatchRow delete_account_row();

// `sync_delete_account`.
Result<nlohmann::ordered_json> sync_delete_account(std::string master_password, SyncScheduler& scheduler);

}  // namespace tovel::sync
