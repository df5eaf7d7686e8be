#pragma once
// Starting sync over on this device: every known vault's sync store, the account's rows, the
// session, every key in memory and the saved account key are forgotten, the device gets a new
// actor id and the configuration no longer names the account. Notes and the relay's account stay.
// Nothing changes before every store has been checked; once one store is gone a failure says that
// the work is half done.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/sync/account/relay.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kStartOverTag = 13;
inline constexpr std::string_view kStartOverKeyKeptWarning =
    "starting sync over could not delete the saved key from the keyring";

enum class StartOverOutcome : std::uint8_t { Complete, SavedKeyKept };
// "Complete" or "SavedKeyKept", the reply's bare string.
std::string_view start_over_outcome_name(StartOverOutcome outcome);

// The vaults whose stores go, ascending and without repeats, and those of them listed in
// `closed_vault_ids`.
struct StartOverVaults {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> closed;
};

// The union of the state root's vault-id folders (16 lower-case hexadecimal digits), the registered
// vaults, the vaults whose store is open and `closed_vault_ids`; ids that are not one plain path
// component are left out. A missing state root lists nothing; any other listing failure fails.
Result<StartOverVaults> start_over_vault_set(AppState& config, SyncDb& sync);

// Fails with the I/O error for the first vault where it cannot be told whether its store file
// exists; a path through a file ("not a directory") counts as no store.
Result<void> check_store_presence(SyncDb& sync, const std::vector<std::string>& ids);

struct StartOverHooks {
  // Runs before each store's deletion with its position in the set; a failure stops there.
  std::function<Result<void>(std::size_t position, std::string_view vault_id)> before_discard;
};

struct StartOverInput {
  SyncDb& sync;
  AppState& config;
  AccountStore& store;
  AccountRelay& relay;
  UnlockedKeys& unlocked;
  SessionKeys& session_keys;
  SyncState& state;
  // The device list's roster; none when it is not kept.
  DeviceRosterCache* roster = nullptr;
  const Clock& clock = system_clock();
  RandomSource& random = system_random();
  StartOverHooks hooks{};
};

// The changing steps; `cleared` is set as soon as one store file was deleted.
Result<StartOverOutcome> start_sync_over(const StartOverVaults& vaults, const std::optional<std::string>& email,
                                         bool& cleared, const StartOverInput& in);
// After a store was deleted a failure is `StartOverIncomplete` carrying it; before, it stands.
AppError mark_start_over_incomplete(AppError failure, bool cleared);

Result<StartOverOutcome> handle_start_over_request(const StartOverInput& in);

DispatchRow start_over_row();

// `sync_start_over`.
Result<nlohmann::ordered_json> sync_start_over(SyncScheduler& scheduler);

}  // namespace tovel::sync
