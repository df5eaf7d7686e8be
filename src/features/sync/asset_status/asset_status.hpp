#pragma once
// Where every attachment of a vault stands in sync, computed on demand from its asset rows, the
// delete intents, the covered uploads and the paths moving right now: here and current, waiting
// for its bytes, moving, failed, staying on this device, or removed here. Only the per-vault
// totals after each round are kept, by the scheduler.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/vaults/services.hpp"
#include "kernel/command/command.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

enum class AssetState : std::uint8_t { Loaded, Missing, Pending, Transferring, Failed, LocalOnly, Removed };
std::string_view asset_state_label(AssetState state);

struct AssetStatus {
  std::string path;
  AssetId asset{};
  AssetState state = AssetState::Pending;
  std::optional<AssetCause> cause;
  std::uint64_t size_bytes = 0;
  std::uint64_t cap_bytes = 0;
  bool restorable = false;
  bool deletable = false;
  bool owed_up = false;
  bool bytes_local = false;
  bool held = false;
  friend bool operator==(const AssetStatus&, const AssetStatus&) = default;
};

// The same status as the vault views hold it (labels as text, the id as 32 lower-case hex digits).
vaults::AssetStatus storage_asset_status(const AssetStatus& status);
// Keys in the order path, asset_id, state, cause, size_bytes, cap_bytes, restorable, deletable,
// owed_up, bytes_local, held; no cause is null.
Json asset_status_json(const AssetStatus& status);

struct AssetTotals {
  std::uint32_t total = 0;
  std::uint32_t loaded = 0;
  std::uint32_t missing = 0;
  std::uint32_t pending = 0;
  std::uint32_t transferring = 0;
  std::uint32_t failed = 0;
  std::uint32_t local_only = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const AssetTotals&, const AssetTotals&) = default;
};
Json asset_totals_json(const AssetTotals& totals);

struct AssetStatusReport {
  std::string vault;
  std::vector<AssetStatus> statuses;
  AssetTotals totals;
};

// What the owed state asks of the vault beyond the row: each path's owner, the assets with a delete
// intent, the covered uploads at their row's revision, and this device's actor.
using OwedContext = AssetTransferLookups;

enum class OwedState : std::uint8_t { OwedDown, OwedUp, Nothing };

OwedState asset_owed_state(const OwedContext& context, const AssetRow& row);
AssetStatus classify_asset_status(const AssetRow& row, bool in_flight, OwedState owed);

// What classifying a vault's rows reads: the paths in flight, every row in asset id order, and the
// owed context when this device's actor is known.
struct AssetStatusInputs {
  std::set<std::string> in_flight;
  std::vector<AssetRow> rows;
  std::optional<OwedContext> owed;
  // A row's status; without the owed context it owes nothing.
  AssetStatus classify(const AssetRow& row) const;
};
Result<AssetStatusInputs> read_asset_status_inputs(SyncDb& db, SyncState& state, std::string_view vault,
                                                   std::optional<ActorId> device_actor);

// Rows in path order, the rows that claim a path first and then the higher revision; without the
// actor no row owes anything.
Result<AssetStatusReport> collect_asset_statuses(SyncDb& db, SyncState& state, std::string_view vault,
                                                 std::optional<ActorId> device_actor);

// The scheduler's last totals of each vault.
using AssetTotalsMap = PoisonMutex<std::map<std::string, AssetTotals, std::less<>>>;

// Stores the vault's totals after a round and logs them when they changed (or are its first).
void refresh_asset_totals(AssetTotalsMap& totals, SyncDb& db, SyncState& state, std::string_view vault,
                          std::optional<ActorId> device_actor);

}  // namespace tovel::sync
