#pragma once
// Changing the master password from the settings: the new password's limits, the device's state
// and the relay's view of the old password are checked, then the account's crash-safe change runs
// (every key re-wrapped first, the relay's credential flipped last).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kChangeMasterPasswordTag = 16;
inline constexpr std::size_t kNewPasswordMinChars = 12;
inline constexpr std::size_t kNewPasswordMaxBytes = 128;

struct ChangeMasterPasswordArguments final : RequestArguments {
  ChangeMasterPasswordArguments(SecretBytes old_password, SecretBytes new_password)
      : old_password(std::move(old_password)), new_password(std::move(new_password)) {}
  SecretBytes old_password;
  SecretBytes new_password;
};

// The limits every chosen password has (measured in Normalization Form C): at least 12 characters,
// at most 128 bytes.
Result<void> check_new_password(std::string_view password);

// Whether any vault of this device has a lineage transition still recorded.
Result<bool> has_pending_transition(AccountStore& store);

struct ChangeMasterPasswordInput {
  SharedRelayClient& shared;
  SyncDb& sync;
  SessionKeys& session_keys;
  AccountStore& store;
  AppState& config;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  // The password check's own client.
  std::function<RelayAgentParts()> fresh_agent;
  RelayPacing pacing{};
};

Result<void> handle_change_master_password_request(std::string_view old_password, std::string_view new_password,
                                                   const ChangeMasterPasswordInput& input);

DispatchRow change_master_password_row();

// `sync_change_master_password`.
Result<nlohmann::ordered_json> sync_change_master_password(std::string old_password, std::string new_password,
                                                           SyncScheduler& scheduler);

}  // namespace tovel::sync
