#pragma once
// The round's two progress callbacks: page and asset reports turned into "sync://progress" and
// "sync://asset-progress" for the window, throttled to ten a second in the middle of the work, each
// keeping an activity of the feed up to date. The round loop finishes both activities at its end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "features/activity/activity.hpp"
#include "kernel/command/command.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Reports in the middle of the work go out at most this often.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// One callback's state for one round; created when the round is prepared.
struct ProgressCallbackState {
  ProgressCallbackState(AppHandle& app, const Clock& clock, std::string vault_id, std::string folder,
                        ActivityNotifier notify)
      : app(&app),
        clock(&clock),
        vault_id(std::move(vault_id)),
        folder(std::move(folder)),
        notify(std::move(notify)),
        last_emit(clock.steady_now()) {}

  AppHandle* app;
  const Clock* clock;
  std::string vault_id;
  std::string folder;  // the vault's registered folder, for the activity's label
  ActivityNotifier notify;
  std::chrono::steady_clock::time_point last_emit;
  std::optional<ActivityHandle> activity;
};

struct AssetProgressReport {
  std::string path;  // vault-relative
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
};

void emit_sync_progress(ProgressCallbackState& state, std::uint32_t synced, std::uint32_t total);
void emit_sync_asset_progress(ProgressCallbackState& state, AssetProgressReport report);

// Finishes each cell's activity as done, or failed with the round's error, and empties the cell.
void finish_round_activities(std::optional<ActivityHandle>& sync_activity,
                             std::optional<ActivityHandle>& asset_activity, const AppError* error);

}  // namespace tovel::sync
