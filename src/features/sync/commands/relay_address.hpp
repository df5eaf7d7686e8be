#pragma once
// The relay address: pointing this device at another relay (the session ends, the relay client and
// the in-memory sync state start afresh, the address is saved) and moving the signed-in account to
// a new address (the new relay must answer first, then the current relay binds the credential to
// the new origin, then the address changes as above).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kSetRelayUrlTag = 21;
inline constexpr std::uint8_t kRebindRelayTag = 22;

struct SetRelayUrlArguments final : RequestArguments {
  explicit SetRelayUrlArguments(std::string url) : url(std::move(url)) {}
  std::string url;
};

struct RebindRelayArguments final : RequestArguments {
  RebindRelayArguments(std::string new_url, SecretBytes password)
      : new_url(std::move(new_url)), password(std::move(password)) {}
  std::string new_url;
  SecretBytes password;
};

struct RelayAddressInput {
  SharedRelayClient& shared;
  AccountStore& store;
  SyncState& state;
  AppState& config;
  SharedReachability& reachability;
  DeviceRosterCache* roster = nullptr;
  const Clock& clock = system_clock();
  // The new relay's health probe runs on a client of its own.
  std::function<RelayAgentParts()> fresh_agent;
  RelayPacing pacing{};
};

// GET /health of the relay at `address` on a fresh client, once: a relay that answers 2xx, or the
// failure (no answer, an answer that is not a relay's, any other status).
Result<void> probe_new_relay(std::string_view address, const std::function<RelayAgentParts()>& fresh_agent,
                             const RelayPacing& pacing = {});

Result<void> handle_set_relay_url_request(std::string_view url, const RelayAddressInput& in);
Result<void> handle_rebind_relay_request(std::string_view new_url, std::string_view master_password,
                                         const RelayAddressInput& in);

DispatchRow set_relay_url_row();
DispatchRow rebind_relay_row();

// `sync_set_relay_url` and `sync_rebind_relay`.
Result<nlohmann::ordered_json> sync_set_relay_url(std::string url, SyncScheduler& scheduler);
Result<nlohmann::ordered_json> sync_rebind_relay(std::string new_url, std::string master_password,
                                                 SyncScheduler& scheduler);

}  // namespace tovel::sync
