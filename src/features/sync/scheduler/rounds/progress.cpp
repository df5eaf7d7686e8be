#include "features/sync/scheduler/rounds/progress.hpp"

#include "kernel/fs/fs.hpp"

namespace tovel::sync {

namespace {

// Start (0 done) and end (done >= total) always pass; reports between them once per interval, and
// never while the clock reads earlier than the last emit.
bool throttled(ProgressCallbackState& state, std::uint32_t done, std::uint32_t total) {
  const auto now = state.clock->steady_now();
  if (done > 0 && done < total && (now < state.last_emit || now - state.last_emit < kProgressInterval)) return true;
  state.last_emit = now;
  return false;
}

void begin_activity(ProgressCallbackState& state, ActivitySource source, ActivityLabel label) {
  state.activity = activity_begin(source, std::move(label), ActivityKind::Determinate, state.notify);
}

}  // namespace

void emit_sync_progress(ProgressCallbackState& state, std::uint32_t synced, std::uint32_t total) {
  if (throttled(state, synced, total)) return;
  Json payload = Json::object();
  payload["vault_id"] = state.vault_id;
  payload["synced"] = synced;
  payload["total"] = total;
  state.app->emit("sync://progress", payload);
  // A round whose first report is already complete has nothing to show in the feed.
  if (synced < total && !state.activity) {
    begin_activity(state, ActivitySource::SyncRound, activity_label::Syncing{ellipsize_middle(state.folder)});
  }
  if (state.activity) state.activity->report_progress(synced, total);
}

void emit_sync_asset_progress(ProgressCallbackState& state, AssetProgressReport report) {
  if (throttled(state, report.done, report.total)) return;
  Json payload = Json::object();
  payload["vault_id"] = state.vault_id;
  payload["done"] = report.done;
  payload["total"] = report.total;
  payload["path"] = std::move(report.path);
  payload["transferred_bytes"] = report.transferred_bytes;
  payload["total_bytes"] = report.total_bytes;
  state.app->emit("sync://asset-progress", payload);
  // Unlike pages, a single complete report still opens the entry: the transfer happened.
  if (!state.activity) begin_activity(state, ActivitySource::AssetTransfer, activity_label::SyncingAssets{});
  state.activity->report_progress(report.done, report.total);
}

void finish_round_activities(std::optional<ActivityHandle>& sync_activity,
                             std::optional<ActivityHandle>& asset_activity, const AppError* error) {
  for (auto* cell : {&sync_activity, &asset_activity}) {
    if (!*cell) continue;
    if (error != nullptr) {
      (*cell)->fail(*error);
    } else {
      (*cell)->finish(ActivityOutcome::Ok);
    }
    cell->reset();
  }
}

}  // namespace tovel::sync
