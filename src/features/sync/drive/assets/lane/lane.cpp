/*
 * Runs one asset pass: the scan supplies the rows, two steps collect tombstones from them, the
 * register push sends planned writes, and transfers come last. The steps share one LanePass, whose
 * rows and tombstone set are changed in memory as they go, so their order matters. The push plans
 * against those rows, seals the writes, posts them and folds the relay's verdicts back into the
 * same rows before storing them. The first error returned by a step ends the pass.
 */
#include "features/sync/drive/assets/lane/lane.hpp"

#include <algorithm>
#include <map>

#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/lane/pass.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::lane";

const batch::AssetWriteResult* verdict_for(const batch::AssetResponse& answer, const AssetId& asset) {
  // Verdicts are matched by asset id, so the relay's answer need not follow the order of the
  // writes; if an id appears twice, the first one counts.
  auto it = std::find_if(answer.writes.begin(), answer.writes.end(),
                         [&](const batch::AssetWriteResult& r) { return r.asset == asset; });
  return it == answer.writes.end() ? nullptr : &*it;
}

// The row as the relay now registers it.
void take_stored_write(AssetRow& row, const AssetWrite& write) {
  // The whole register half is replaced, so a blob or kept slot belonging to the earlier entry
  // does not carry over to the new revision.
  row.register_half = RegisterHalf{.revision = write.revision,
                                   .reg_path = write.path,
                                   .reg_hash = write.hash,
                                   .reg_size = write.size,
                                   .tombstone = write.tombstone,
                                   .blob = std::nullopt,
                                   .kept = std::nullopt};
  row.held_hash.reset();
  row.cause.reset();
  // A tombstoned asset keeps no local half, while a live write leaves the file's recorded state as
  // it was.
  if (write.tombstone) row.local.reset();
}

// Every answered row is stored in one transaction (a push answers up to 128 of them); then a stored
// tombstone's intents and upload session go.
Result<void> apply_write_verdicts(LanePass& pass, std::span<const AssetWrite> writes, const batch::AssetResponse& answer) {
  const AssetLaneInputs& in = pass.in;
  std::vector<AssetRow> answered;
  std::vector<AssetId> stored_tombstones;
  for (const AssetWrite& write : writes) {
    // The write holds an index into pass.rows, so rows must not be added, removed or reordered
    // between planning and this point.
    AssetRow& row = pass.rows[write.row];
    const std::string asset_text = asset_id_debug(row.asset);
    const std::string rev = revision_text(write.revision);
    const log::Fields fields{{"local_id", in.vault}, {"asset", asset_text}, {"revision", rev}};
    const batch::AssetWriteResult* verdict = verdict_for(answer, row.asset);
    if (!verdict) {
      log::warn(kTarget, "the relay's register reply carried no verdict for a planned write", fields);
      // Without a verdict the outcome is unknown, so the row is neither changed here nor included
      // in the store below.
      continue;
    }
    switch (verdict->outcome) {
      case batch::AssetWriteOutcome::Stored:
        take_stored_write(row, write);
        if (write.tombstone) stored_tombstones.push_back(row.asset);
        break;
      case batch::AssetWriteOutcome::Stale:
        log::debug(kTarget, "register write lost by revision; the winner's record arrives on the next poll", fields);
        break;
      case batch::AssetWriteOutcome::Refused:
        log::warn(kTarget,
                  "register write refused — the account's storage ceiling, or a revision coordinate the relay did not "
                  "accept from this session; the asset fails with a visible cause, never the vault",
                  fields);
        // Both reasons for a refusal end up under this one cause; a later Stored verdict clears it
        // again.
        row.cause = AssetCause::Quota;
        break;
    }
    answered.push_back(row);
  }
  // Rows are committed before any intent or session is dropped. If a drop fails, the stored
  // tombstone stays recorded and the remaining intents are still in the database.
  if (auto r = apply_asset_scan(in.db, in.vault, answered); !r) return r;
  for (const AssetId& asset : stored_tombstones) {
    if (auto r = drop_asset_intents_of(in.db, in.vault, asset); !r) return r;
    if (auto r = drop_asset_session(in.db, in.vault, asset); !r) return r;
  }
  return {};
}

}  // namespace

AssetRow* LanePass::row_of(const AssetId& asset) {
  // The scan returns the rows in asset id order.
  auto it = std::lower_bound(rows.begin(), rows.end(), asset,
                             [](const AssetRow& row, const AssetId& id) { return row.asset < id; });
  return it != rows.end() && it->asset == asset ? &*it : nullptr;
}

Result<void> LanePass::store(const AssetRow& row) const {
  // When held is set, the row is written through it instead of by a separate call on the database.
  if (held != nullptr) return held->put_row(row);
  return put_asset_row(in.db, in.vault, row);
}

Result<void> push_register_writes(LanePass& pass) {
  const AssetLaneInputs& in = pass.in;
  auto floor = asset_counter_floor(in.account, in.device_actor, in.sync_id);
  if (!floor) return std::unexpected(std::move(floor.error()));
  // The counter is drawn from both the stored floor and the scanned rows, once for the whole push.
  auto counter = next_asset_counter(*floor, pass.rows);
  if (!counter) return std::unexpected(std::move(counter.error()));
  auto plan = plan_asset_writes(pass.rows, pass.tombstones, AssetRevision{*counter, in.device_actor}, in.device_actor);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->unplanned > 0) {
    log::debug(kTarget, "register push hit its per-round write cap; the rest follows next round",
               {{"local_id", in.vault}, {"cap", kAssetWriteCap}, {"remaining", plan->unplanned}});
  }
  // Leaving before the floor is raised means a pass with nothing to write uses up no counter.
  if (plan->writes.empty()) return {};

  // Recorded before anything is sent, so a counter the relay may have seen is never drawn again.
  if (auto r = raise_asset_counter_floor(in.account, in.device_actor, in.sync_id, *counter); !r) return r;
  // A failure from here on costs only the drawn number: the floor stays raised and the next push
  // draws afresh.
  auto sealed = seal_asset_writes(plan->writes, pass.rows, in.asset_key, in.sync_id, *in.nonces);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  batch::BatchRequest request;
  request.vault = in.sync_id;
  request.mode.value = batch::BatchMode::Push{in.registry_at};
  request.assets = batch::AssetPlaneRequest{.writes = std::move(*sealed)};
  auto response = post_sync_batch(in.relay, request);
  if (!response) return std::unexpected(std::move(response.error()));
  // Withheld: the registry moved on; the rows stay as they are and go out next round.
  if (response->verdict == batch::BatchVerdict::PushWithheld) return {};
  if (response->verdict == batch::BatchVerdict::WriteRefused) return std::unexpected(AppError::write_refused());
  auto answer = register_push_answer(*response);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return apply_write_verdicts(pass, plan->writes, answer->get());
}

Result<void> run_asset_lane(const AssetLaneInputs& in) {
  auto rows = scan_vault_assets(in.db, in.write_lock, in.vault, in.root, in.scan);
  if (!rows) return std::unexpected(std::move(rows.error()));
  LanePass pass{in, std::move(*rows), {}, std::nullopt};
  // Both tombstone steps must come before the push, which reads pass.tombstones when planning.
  // Discharging first also lets the withdrawal skip assets already queued there.
  if (auto r = discharge_delete_intents(pass); !r) return r;
  if (auto r = withdraw_unpublished_entries(pass); !r) return r;
  if (auto r = push_register_writes(pass); !r) return r;
  return run_transfers(pass);
}

}  // namespace tovel::sync
