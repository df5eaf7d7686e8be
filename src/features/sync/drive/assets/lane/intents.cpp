// Phases 2 and 3: the tombstones this pass writes, from the user's delete-everywhere intents and
// from this device's own entries that no longer name anything.
#include <algorithm>

#include "features/assets/census.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/lane/pass.hpp"
#include "features/sync/drive/assets/lane/transfers.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::lane";

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Under the file write lock: a file some note still names is kept; otherwise it goes to the trash
// when it holds the bytes this device recorded.
Result<TombstoneOutcome> trash_intent_file(LanePass& pass, const AssetIntent& intent, const AssetRow* row) {
  const AssetLaneInputs& in = pass.in;
  auto guard = in.write_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto referenced = assets::asset_is_referenced(in.root, file_name_of(intent.path));
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  if (*referenced) return TombstoneOutcome::DeclinedReferenced;
  std::optional<Hash> witness;
  if (row && row->local && row->local->hash) witness = row->local->hash;
  return project_asset_tombstone(in.exhaustion, in.db, in.vault, in.root, intent.asset, intent.path, witness, in.trash);
}

void queue_tombstone(LanePass& pass, AssetRow* row, const AssetId& asset) {
  if (row) row->held_hash.reset();
  pass.tombstones.insert(asset);
}

Result<void> discharge_one(LanePass& pass, const AssetIntent& intent) {
  const AssetLaneInputs& in = pass.in;
  AssetRow* row = pass.row_of(intent.asset);
  if (intent.trashed) {
    queue_tombstone(pass, row, intent.asset);
    return {};
  }
  const bool disagrees = row && (row->path != intent.path || row->local);
  auto outcome = trash_intent_file(pass, intent, row);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == TombstoneOutcome::Done || (*outcome == TombstoneOutcome::AlreadyGone && !disagrees)) {
    if (auto r = mark_asset_intent_trashed(in.db, in.vault, intent.path); !r) return r;
    queue_tombstone(pass, row, intent.asset);
    return {};
  }
  const std::string asset_text = asset_id_debug(intent.asset);
  log::info(kTarget, "a recorded delete-everywhere was refused at its discharge; clearing the intent so no tombstone publishes",
            {{"local_id", in.vault},
             {"asset", asset_text},
             {"path", intent.path},
             {"outcome", tombstone_outcome_name(*outcome)}});
  return drop_asset_intent(in.db, in.vault, intent.path);
}

// Every condition but the file check: an own live entry without bytes, never written here, with no
// kept slot, no covered upload, no local half, and no delete of its own in the works.
Result<bool> may_withdraw(LanePass& pass, const AssetRow& row, std::span<const AssetIntent> intents) {
  const auto& reg = row.register_half;
  if (!reg || reg->blob || reg->tombstone || reg->kept || row.materialised || row.local) return false;
  if (reg->revision.actor != pass.in.device_actor || pass.tombstones.contains(row.asset)) return false;
  if (std::any_of(intents.begin(), intents.end(), [&](const AssetIntent& i) { return i.asset == row.asset; })) {
    return false;
  }
  auto covered = has_covered_session(pass.in.db, pass.in.vault, row);
  if (!covered) return std::unexpected(std::move(covered.error()));
  return !*covered;
}

// Under the file write lock: no file at the row's path, nor at the path its entry names.
Result<bool> file_is_gone(const AssetLaneInputs& in, const AssetRow& row) {
  auto guard = in.write_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto here = stat_asset_file(in.root, row.path, std::nullopt);
  if (!here) return std::unexpected(std::move(here.error()));
  if (*here) return false;
  const std::string& reg_path = row.register_half->reg_path;
  if (reg_path == row.path) return true;
  auto there = stat_asset_file(in.root, reg_path, std::nullopt);
  if (!there) return std::unexpected(std::move(there.error()));
  return !there->has_value();
}

}  // namespace

Result<void> discharge_delete_intents(LanePass& pass) {
  auto intents = asset_intents(pass.in.db, pass.in.vault);
  if (!intents) return std::unexpected(std::move(intents.error()));
  for (const AssetIntent& intent : *intents) {
    if (auto r = discharge_one(pass, intent); !r) return r;
  }
  return {};
}

Result<void> withdraw_unpublished_entries(LanePass& pass) {
  if (!pass.in.withdrawal_allowed) return {};
  auto intents = asset_intents(pass.in.db, pass.in.vault);
  if (!intents) return std::unexpected(std::move(intents.error()));
  for (const AssetRow& row : pass.rows) {
    auto candidate = may_withdraw(pass, row, *intents);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    if (!*candidate) continue;
    auto gone = file_is_gone(pass.in, row);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (!*gone) continue;
    const std::string asset_text = asset_id_debug(row.asset);
    log::info(kTarget,
              "withdrawing this device's own register entry: its bytes are published nowhere and its file is gone, so "
              "the entry names no asset",
              {{"local_id", pass.in.vault}, {"asset", asset_text}, {"path", row.path}});
    pass.tombstones.insert(row.asset);
  }
  return {};
}

}  // namespace tovel::sync
