#pragma once
// The sync states that commands declare as their managed objects, under the names the command
// table shows.

#include <string_view>

#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::sync::UnlockedKeys);
TOVEL_MANAGED_STATE(tovel::sync::AccountStore);
TOVEL_MANAGED_STATE(tovel::sync::SyncState);
template <>
struct tovel::ManagedStateName<tovel::sync::SharedReachability> {
  static constexpr std::string_view value = "relay reachability";
};
