#pragma once
// The account commands that answer in place from shared state: the device list from the cached
// roster, the account's address and relay settings, and the front end's report of the network.

#include <string_view>

#include <nlohmann/json.hpp>

#include "features/sync/account/store.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The relay address this build proposes (an https address, a setting of the build).
std::string_view default_relay_url();

// `sync_list_devices`: this device, then the roster of the last good refresh; no relay call.
Result<nlohmann::ordered_json> sync_list_devices(AccountStore& account, SyncState& state, AppHandle& app);
// `sync_account_info`: {"email", "relay_url", "default_relay_url", "device_name"}.
Result<nlohmann::ordered_json> sync_account_info(AppState& config, AccountStore& account);
// `sync_set_reachability`: offline, or online as the reachability takes a network report.
Result<nlohmann::ordered_json> sync_set_reachability(bool online, SharedReachability& reachability);

}  // namespace tovel::sync
