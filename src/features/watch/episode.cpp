/*
 * Treats a stretch of watcher errors as one episode, recorded in WatchState and followed by a
 * monitor thread. enter_degraded_episode records it or moves its last error time;
 * run_episode_monitor waits for quiet, clears the record, tries to re-arm the watcher and then
 * reconciles. A monitor whose episode was replaced stops without touching the new one.
 */
#include "features/watch/episode.hpp"

#include <thread>

#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/vault_change.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::watch::episode";

// Other checks (the capture drain's task, the episode monitor) hold the lock for a moment only; a
// batch must not lose its paths to one of them, yet never waits behind an activation.
constexpr int kBusyTries = 40;
// 40 tries have 39 pauses between them, so a lock that stays held costs at least 19.5 ms before
// the answer is Busy.
constexpr std::chrono::microseconds kBusyPause{500};

}  // namespace

// Only a held lock is tried again. A lock that answers with an error counts as Different at once,
// so callers leave the vault alone.
ActiveVaultAnswer active_vault_check(AppHandle& app, std::string_view vault_id) {
  auto active = app.states().get<vaults::ActiveVaultState>();
  if (!active) return ActiveVaultAnswer::Same;
  const auto answer = [&]() -> std::optional<ActiveVaultAnswer> {
    auto tried = active->try_lock();
    if (!tried) return std::nullopt;
    if (!*tried) return ActiveVaultAnswer::Different;
    const auto& current = ***tried;
    return current && *current == vault_id ? ActiveVaultAnswer::Same : ActiveVaultAnswer::Different;
  };
  for (int i = 0; i < kBusyTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(kBusyPause);
    if (auto known = answer()) return *known;
  }
  return ActiveVaultAnswer::Busy;
}

// Comparing and clearing under one lock keeps a late monitor from erasing a newer episode. A
// failed lock also answers false.
bool end_episode_if_current(WatchState& state, const DegradedEpisode& episode) {
  auto slot = state.episode.lock();
  if (!slot || !**slot || !same_episode(***slot, episode)) return false;
  (*slot)->reset();
  return true;
}

// A Busy answer stops it too, with no event sent. The index comes before the event, so listeners
// that query it on the event find the reconciled state.
void reconcile_after_watch_error(AppHandle& app, std::string_view vault_id, const fs::path& root) {
  if (active_vault_check(app, vault_id) != ActiveVaultAnswer::Same) return;
  if (auto cache = app.states().get<CacheDb>()) {
    if (auto r = reindex_paths_in_cache_db(*cache, vault_id, root, ReindexScope::everything()); !r) {
      log::warn(kTarget, "index reconcile after a watch error batch failed", {{"error", r.error().message()}});
    }
  }
  emit_vault_changed(app, vault_id, VaultChangeScope::everything());
}

void enter_degraded_episode(AppHandle& app, const std::optional<std::string>& vault_id,
                            const std::optional<fs::path>& root) {
  if (!vault_id || !root) return;
  auto state = app.states().get<WatchState>();
  if (!state) return;
  enter_degraded_episode(app, *state, vault_id, root);
}

void enter_degraded_episode(AppHandle& app, WatchState& state, const std::optional<std::string>& vault_id,
                            const std::optional<fs::path>& root) {
  if (!vault_id || !root) return;
  if (auto degraded = state.degraded_vault.lock()) **degraded = *vault_id;
  // With the map gone, the presence-and-identity pass infers nothing from what was seen before the
  // errors.
  if (auto observed = state.observed.lock()) (*observed)->reset();

  DegradedEpisode episode{*vault_id, *root, state.generation.load(), state.clock().steady_now()};
  {
    auto slot = state.episode.lock();
    if (!slot) {
      log::warn(kTarget, "watch episode lock poisoned; recovering without coalescing");
      reconcile_after_watch_error(app, *vault_id, *root);
      return;
    }
    // A further error in the same episode only restarts the quiet period; the monitor already
    // running reads the new time, and no second one is started.
    if (**slot && same_episode(***slot, episode)) {
      (**slot)->last_error = episode.last_error;
      return;
    }
    **slot = episode;
  }
  // The thread gets plain pointers, so the application handle and the state must outlive it.
  AppHandle* handle = &app;
  WatchState* owner = &state;
  if (!state.start_monitor([handle, owner, episode] { run_episode_monitor(*handle, *owner, episode); })) {
    log::warn(kTarget, "could not start the degraded-episode monitor; recovering inline",
              {{"error", "the thread could not be started"}});
    // Left in place, the record would make later errors extend an episode that no monitor follows.
    end_episode_if_current(state, episode);
    reconcile_after_watch_error(app, *vault_id, *root);
  }
}

void run_episode_monitor(AppHandle& app, WatchState& state, const DegradedEpisode& episode) {
  using std::chrono::nanoseconds;
  int busy_answers = 0;
  for (;;) {
    if (state.stopping()) return;
    if (state.generation.load() != episode.generation) return;

    std::chrono::steady_clock::time_point last_error;
    {
      auto slot = state.episode.lock();
      if (!slot) {
        log::warn(kTarget, "watch episode lock poisoned; abandoning the episode monitor");
        return;
      }
      if (!**slot || !same_episode(***slot, episode)) return;
      last_error = (**slot)->last_error;
    }
    const auto quiet = state.clock().steady_now() - last_error;
    if (quiet < kEpisodeQuiet) {
      // After 450 ms of quiet it sleeps the missing 150 ms; after 100 ms it sleeps 200 ms, not
      // 500, so a newer error or generation is noticed sooner.
      const nanoseconds rest = std::min<nanoseconds>(kEpisodeQuiet - quiet, kEpisodePoll);
      if (!state.sleep_for(rest)) return;
      continue;
    }

    auto answer = active_vault_check(app, episode.vault_id);
    if (answer == ActiveVaultAnswer::Busy) {
      // Three Busy answers are retried, counted over the whole episode; the fourth is treated as
      // Different and ends it without a reconcile.
      if (busy_answers < kEpisodeBusyTries) {
        ++busy_answers;
        if (!state.sleep_for(kEpisodeBusyRetry)) return;
        continue;
      }
      answer = ActiveVaultAnswer::Different;
    }
    if (answer == ActiveVaultAnswer::Different) {
      end_episode_if_current(state, episode);
      return;
    }
    {
      auto slot = state.episode.lock();
      // An error may have arrived during the active-vault check, so the quiet period is tested
      // once more before the episode ends.
      if (slot && **slot && state.clock().steady_now() - (**slot)->last_error < kEpisodeQuiet) continue;
    }
    break;
  }

  // Cleared before the re-arm, so an error from now on opens an episode with a monitor of its own.
  if (!end_episode_if_current(state, episode)) return;
  auto config = app.states().get<AppState>();
  if (!config) {
    log::warn(kTarget, "no config store; a degraded episode ends without re-arming the watch");
  } else {
    // Holds the watcher handed back by the start function until the watcher lock is released;
    // joining its threads under the lock could block on a batch that needs it.
    std::unique_ptr<DebouncedWatcher> replaced;
    auto slot = state.watcher.lock();
    if (!slot) {
      // The generation is tested again under the watcher lock, so a watch armed meanwhile is not
      // replaced.
      log::warn(kTarget, "watch state lock poisoned; a degraded episode ends without re-arming");
    } else if (state.generation.load() == episode.generation) {
      const std::uint32_t count = state.rearm_count.load();
      const StartWatchFn start = state.start_watch.load();
      if (count < kRearmBudget && start != nullptr) {
        // Counted before the attempt, so a failed start spends the budget too.
        state.rearm_count.exchange(count + 1);
        auto started = start(app, WatchedVault{episode.vault_id, episode.root}, config->config_path(), state, **slot);
        if (started) {
          replaced = std::move(*started);
        } else {
          log::warn(kTarget, "re-arming the watch after a degraded episode failed",
                    {{"error", started.error().message()}});
        }
      } else if (start == nullptr) {
        log::warn(kTarget, "re-arming the watch after a degraded episode failed",
                  {{"error", "no watcher was ever armed"}});
      } else {
        log::warn(kTarget, "the watch re-arm budget is spent; the vault stays degraded with its notice",
                  {{"attempts", count}});
      }
    }
    if (slot) {
      auto released = std::move(*slot);  // unlock before the old watcher's threads are joined
    }
    replaced.reset();
  }
  // Runs whether or not the re-arm worked, and after it, so changes made while no watcher was
  // listening are picked up as well.
  reconcile_after_watch_error(app, episode.vault_id, episode.root);
}

}  // namespace tovel::watch
