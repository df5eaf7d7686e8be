/*
 * Derives a display status for each asset row of a vault and adds the statuses up into totals.
 * collect_asset_statuses reads the rows, the running transfers and, given a device actor, what is
 * owed; it then sorts the rows, classifies each one and counts it. Statuses are worked out anew on
 * every call. refresh_asset_totals keeps the last totals per vault in a shared map, so that it
 * logs when they change and stays quiet otherwise.
 */
#include "features/sync/asset_status/asset_status.hpp"

#include <algorithm>

#include "features/sync/drive/assets/row_predicates.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "features/vaults/storage.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::asset_status";

// A true result also means register_half is set, which asset_owed_state relies on when it reads
// the blob.
bool is_live(const AssetRow& row) { return row.register_half && !row.register_half->tombstone; }
// An empty cause compares unequal to both values, so a row without a cause gives false.
bool travels_never(const std::optional<AssetCause>& cause) {
  return cause == AssetCause::TooLarge || cause == AssetCause::PathTooLong;
}

// The state of a row whose local half is absent, before in-flight and materialisation are asked.
AssetState state_without_bytes(const AssetRow& row, bool in_flight, bool failed) {
  // Asked first, so a row that is not live reads as Missing even with a transfer running or a
  // cause recorded.
  if (!is_live(row)) return AssetState::Missing;
  if (in_flight) return AssetState::Transferring;
  if (failed) return AssetState::Failed;
  return row.materialised ? AssetState::Removed : AssetState::Pending;
}

// The order of the checks is the precedence. A TooLarge row is LocalOnly whatever else holds. A
// row with local bytes and a Quota cause shows Transferring while a transfer runs and Failed once
// it has ended.
AssetState state_of(const AssetRow& row, bool in_flight) {
  if (travels_never(row.cause)) return AssetState::LocalOnly;
  const bool failed = row.cause.has_value();
  if (!row.local) return state_without_bytes(row, in_flight, failed);
  if (in_flight) return AssetState::Transferring;
  return failed ? AssetState::Failed : AssetState::Loaded;
}

// Rows of one path: the claimants first, then the higher revision.
bool listed_before(const AssetRow& a, const AssetRow& b) {
  if (a.path != b.path) return a.path < b.path;
  const bool ca = is_live_candidate(a), cb = is_live_candidate(b);
  if (ca != cb) return ca;
  // Gives false for two rows that compare equal, as a sort predicate must; the stable sort then
  // leaves them in the order they were read.
  return compare_asset_revisions(a, b) > 0;
}

void count(AssetTotals& totals, const AssetStatus& status) {
  ++totals.total;
  switch (status.state) {
    // A Loaded row that is owed up or held counts as pending, so the loaded total can be below the
    // number of Loaded statuses. Three Loaded rows with one owed up give loaded 2 and pending 1.
    case AssetState::Loaded: ++(status.owed_up || status.held ? totals.pending : totals.loaded); break;
    case AssetState::Missing: ++totals.missing; break;
    case AssetState::Pending: ++totals.pending; break;
    case AssetState::Transferring: ++totals.transferring; break;
    case AssetState::Failed: ++totals.failed; break;
    case AssetState::LocalOnly: ++totals.local_only; break;
    case AssetState::Removed: ++totals.removed; break;
  }
}

}  // namespace

std::string_view asset_state_label(AssetState state) {
  // Indexed by the enum's numeric value, so the labels must stay in the order of AssetState; a new
  // state needs its label at the same position.
  static constexpr std::string_view kLabels[] = {"loaded", "missing", "pending", "transferring",
                                                 "failed", "local-only", "removed"};
  return kLabels[static_cast<std::size_t>(state)];
}

vaults::AssetStatus storage_asset_status(const AssetStatus& s) {
  vaults::AssetStatus out;
  out.path = s.path;
  out.asset_id = sync_protocol::encode_hex16(s.asset);
  out.state = std::string(asset_state_label(s.state));
  if (s.cause) out.cause = std::string(asset_cause_label(*s.cause));
  out.size_bytes = s.size_bytes;
  out.cap_bytes = s.cap_bytes;
  out.restorable = s.restorable;
  out.deletable = s.deletable;
  out.owed_up = s.owed_up;
  out.bytes_local = s.bytes_local;
  out.held = s.held;
  return out;
}

Json asset_status_json(const AssetStatus& status) { return vaults::asset_status_json(storage_asset_status(status)); }

// The key here is local_only with an underscore, while asset_state_label spells the state
// local-only with a hyphen.
Json asset_totals_json(const AssetTotals& t) {
  return Json{{"total", t.total},     {"loaded", t.loaded},         {"missing", t.missing},
              {"pending", t.pending}, {"transferring", t.transferring}, {"failed", t.failed},
              {"local_only", t.local_only}, {"removed", t.removed}};
}

OwedState asset_owed_state(const OwedContext& context, const AssetRow& row) {
  if (travels_never(row.cause)) return OwedState::Nothing;
  if (wants_fetch(row) && !context.intent_assets.contains(row.asset)) {
    // Rows can share a path, and only the one live_by_path names for it is owed a download.
    // Another row falls through to the upload checks.
    auto owner = context.live_by_path.find(row.path);
    if (owner != context.live_by_path.end() && owner->second == row.asset) return OwedState::OwedDown;
  }
  if (owes_upload(row, context.device_actor) || owes_publish(row)) return OwedState::OwedUp;
  // A covered asset without local bytes still counts as owed up while its live register has no
  // blob; once the blob is there, nothing is owed.
  if (context.covered_assets.contains(row.asset) && !row.local) {
    return is_live(row) && !row.register_half->blob ? OwedState::OwedUp : OwedState::Nothing;
  }
  return OwedState::Nothing;
}

AssetStatus classify_asset_status(const AssetRow& row, bool in_flight, OwedState owed) {
  AssetStatus s;
  s.path = row.path;
  s.asset = row.asset;
  s.state = state_of(row, in_flight);
  s.cause = row.cause;
  s.bytes_local = row.local.has_value();
  s.held = holding(row);
  s.cap_bytes = kAssetByteCap;
  // The register's size wins unless the row is held. With 500 in the register and a local file of
  // 800, a held row shows 800 and any other shows 500; with neither half the size is 0.
  if (row.register_half && !s.held) {
    s.size_bytes = row.register_half->reg_size;
  } else {
    s.size_bytes = s.bytes_local ? row.local->size : 0;
  }
  s.restorable = s.state == AssetState::Removed || (s.state == AssetState::Failed && fetch_target(row).has_value());
  // A live row is deletable whatever its cause. One that is not live needs local bytes and either
  // no cause, Quota or TransferFailed, so a local TooLarge file is not deletable.
  s.deletable = is_live(row) || (s.bytes_local && (!row.cause || row.cause == AssetCause::Quota ||
                                                   row.cause == AssetCause::TransferFailed));
  s.owed_up = owed == OwedState::OwedUp;
  return s;
}

Result<AssetStatusInputs> read_asset_status_inputs(SyncDb& db, SyncState& state, std::string_view vault,
                                                   std::optional<ActorId> device_actor) {
  AssetStatusInputs in;
  auto in_flight = state.vault_asset_activity(vault);
  if (!in_flight) return std::unexpected(std::move(in_flight.error()));
  in.in_flight = std::move(*in_flight);
  auto rows = all_assets(db, vault);
  if (!rows) return std::unexpected(std::move(rows.error()));
  in.rows = std::move(*rows);
  auto intents = asset_intents(db, vault);
  if (!intents) return std::unexpected(std::move(intents.error()));
  // Without a device actor owed stays unset; classify then takes OwedState::Nothing and owed_up is
  // false for every row.
  if (device_actor) {
    auto built = covered_asset_sessions(db, vault, in.rows, *intents, *device_actor);
    if (!built) return std::unexpected(std::move(built.error()));
    in.owed = std::move(*built);
  }
  return in;
}

AssetStatus AssetStatusInputs::classify(const AssetRow& row) const {
  const OwedState owed_state = owed ? asset_owed_state(*owed, row) : OwedState::Nothing;
  // Transfers are looked up by path and not by asset id, so rows sharing a path are all seen as in
  // flight together.
  return classify_asset_status(row, in_flight.contains(row.path), owed_state);
}

Result<AssetStatusReport> collect_asset_statuses(SyncDb& db, SyncState& state, std::string_view vault,
                                                 std::optional<ActorId> device_actor) {
  auto in = read_asset_status_inputs(db, state, vault, device_actor);
  if (!in) return std::unexpected(std::move(in.error()));
  std::stable_sort(in->rows.begin(), in->rows.end(), listed_before);
  AssetStatusReport report{std::string(vault), {}, {}};
  report.statuses.reserve(in->rows.size());
  for (const AssetRow& row : in->rows) {
    report.statuses.push_back(in->classify(row));
    count(report.totals, report.statuses.back());
  }
  return report;
}

void refresh_asset_totals(AssetTotalsMap& totals, SyncDb& db, SyncState& state, std::string_view vault,
                          std::optional<ActorId> device_actor) {
  auto report = collect_asset_statuses(db, state, vault, device_actor);
  // A failed read leaves the vault's last totals in the map untouched.
  if (!report) {
    log::debug(kTarget, "asset totals unavailable", {{"local_id", vault}, {"error", report.error().message()}});
    return;
  }
  const AssetTotals& now = report->totals;
  bool changed = false;
  {
    // Totals are whole values: a holder that failed midway left a map still fit to use.
    auto guard = totals.lock_ignoring_poison();
    // try_emplace does not replace an existing entry, so the old totals are still there to compare
    // with before the assignment. A vault's first totals count as a change even when they are all
    // zero.
    auto [it, fresh] = guard->try_emplace(std::string(vault), now);
    changed = fresh || it->second != now;
    it->second = now;
  }
  // The guard's block has ended, so the logging below runs without the map locked and reads from
  // the local report.
  if (!changed) return;
  log::info(kTarget, "asset totals changed",
            {{"local_id", vault},
             {"total", now.total},
             {"loaded", now.loaded},
             {"pending", now.pending},
             {"transferring", now.transferring},
             {"failed", now.failed},
             {"missing", now.missing},
             {"removed", now.removed},
             {"local_only", now.local_only}});
}

}  // namespace tovel::sync
