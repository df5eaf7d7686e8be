/*
 * Arms the file watcher and swaps it in for the running one. Arming builds a debouncer and an
 * inotify backend, adds the config folder, the inbox and the vault, starts both, and only then
 * replaces the watcher in the state's slot, so a failed attempt leaves the old one in place.
 * Batches pass from the backend through the debouncer to the handler set on the state, along with
 * a context made for that arming. The slot's lock is held while arming, but the replaced watcher
 * is destroyed after its release.
 */
#include "features/watch/mod.hpp"

#include <algorithm>

#include "features/capture/inbox.hpp"
#include "features/vaults/services.hpp"
#include "features/watch/batch.hpp"
#include "features/watch/episode.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::watch";
constexpr std::string_view kObservedTarget = "tovel::watch::observed";

AppError io_other(std::string text) { return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(text))); }

// fs::canonical needs the path to exist, so a missing folder gives nullopt as well as an
// unreadable one.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

// ---- Paths and errors ----------------------------------------------------------------------------

// The capture feature's inbox, refused when the data root cannot be resolved (a relative answer).
Result<fs::path> watched_inbox_dir(const Env& env) {
  fs::path inbox = capture::capture_inbox_dir(env);
  if (!inbox.is_absolute()) return std::unexpected(io_other("the data root cannot be resolved"));
  return inbox;
}

// Resolves the folder only and keeps the file name, so the config file need not exist yet and is
// not followed if it is a link. With "/home/u/link" pointing to "/data", "/home/u/link/app.toml"
// becomes "/data/app.toml". The watch is set on this resolved folder, so event paths begin the
// same way as this one.
fs::path recognised_config_path(const fs::path& config_path) {
  if (!config_path.has_filename()) return config_path;
  const fs::path folder = config_path.has_parent_path() ? config_path.parent_path() : fs::path(".");
  auto resolved = canonical_or_none(folder);
  if (!resolved) return config_path;
  return *resolved / config_path.filename();
}

AppError watch_setup_error(const WatchError& error) {
  return io_other("filesystem watch setup failed: " + watch_error_class_name(error));
}

// ---- Arming --------------------------------------------------------------------------------------

Result<void> arm_vault_watch(AppHandle& app, const std::optional<WatchedVault>& vault, const fs::path& config_path) {
  auto state = app.states().get<WatchState>();
  if (!state) return std::unexpected(io_other("the file watcher is not set up"));
  std::unique_ptr<DebouncedWatcher> replaced;
  {
    auto slot = state->watcher.lock();
    if (!slot) return std::unexpected(io_other("watch state lock poisoned"));
    auto started = start_vault_watch(app, vault, config_path, *state, **slot);
    if (!started) return std::unexpected(std::move(started.error()));
    replaced = std::move(*started);
    // Reached only after a successful arm; a failed one leaves the count as it was.
    state->rearm_count.store(0);
  }
  // Dropped outside the slot's lock: its running batch may be waiting for that lock.
  replaced.reset();
  return {};
}

// The caller must hold the slot's lock and must destroy the returned watcher after letting go of
// it. An error return drops the half-built watcher and leaves the slot and the generation
// untouched.
Result<std::unique_ptr<DebouncedWatcher>> start_vault_watch(AppHandle& app, const std::optional<WatchedVault>& vault,
                                                            const fs::path& config_path, WatchState& state,
                                                            std::unique_ptr<DebouncedWatcher>& slot) {
  std::error_code ec;
  // The error is not checked here: if the folder is still missing, adding its watch below fails
  // and reports it.
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path(), ec);

  auto ctx = std::make_shared<WatchHandlerContext>();
  ctx->app = &app;
  ctx->config_path = recognised_config_path(config_path);
  if (vault) {
    ctx->vault_id = vault->id;
    ctx->vault_root = vault->root;
  }
  if (state.options().inbox_dir) {
    if (auto inbox = state.options().inbox_dir()) {
      (void)create_private_dir(*inbox);
      // Created first, because canonical and the watch both need an existing folder. If it cannot
      // be resolved, the path is used as given. An inbox_dir that returns an error just leaves the
      // inbox unwatched.
      ctx->inbox = canonical_or_none(*inbox).value_or(*inbox);
    }
  }
  // The threads start before the real number is stored, so a batch handled in between finds
  // kNoGeneration.
  ctx->generation_cell = std::make_shared<std::atomic<std::uint64_t>>(kNoGeneration);

  auto watcher = std::make_unique<DebouncedWatcher>();
  WatchState* owner = &state;
  watcher->debouncer = std::make_unique<Debouncer>(state.shared_clock(), state.options().timings,
                                                   [owner, ctx](const WatchBatch& batch) {
                                                     // The handler is looked up for each batch, not
                                                     // captured once. The state is held by plain pointer
                                                     // and must outlive the debouncer, while the shared
                                                     // context lives as long as this callback.
                                                     if (auto handler = owner->batch_handler()) handler(*ctx, batch);
                                                   });
  InotifyHooks hooks{state.options().refuse_inotify};
  Debouncer* debouncer = watcher->debouncer.get();
  // The sink keeps a plain pointer, so the debouncer must outlive the backend's reader thread.
  auto backend = InotifyWatcher::create([debouncer](WatchOutputs out) { debouncer->push(std::move(out)); },
                                        hooks);
  if (!backend) return std::unexpected(watch_setup_error(backend.error()));
  watcher->backend = std::move(*backend);

  // The config folder and the inbox are watched without their sub-folders, the vault with them. If
  // the vault root is also the config folder, both adds get one descriptor, and the decoder keeps
  // it recursive.
  if (ctx->config_path.has_parent_path()) {
    if (auto error = watcher->backend->watch(ctx->config_path.parent_path(), false)) {
      return std::unexpected(watch_setup_error(*error));
    }
  }
  if (ctx->inbox) {
    if (auto error = watcher->backend->watch(*ctx->inbox, false)) return std::unexpected(watch_setup_error(*error));
  }
  if (vault) {
    if (auto error = watcher->backend->watch(vault->root, true)) return std::unexpected(watch_setup_error(*error));
  }
  // The debouncer starts first, so it is running before the reader delivers anything. Records for
  // the watches added above wait in the kernel's queue until then.
  if (!watcher->debouncer->start() || !watcher->backend->start()) {
    return std::unexpected(watch_setup_error(WatchError{WatchErrorClass::Generic, 0, "thread start", {}}));
  }

  state.start_watch.store(&start_vault_watch);
  // fetch_add returns the old value, so adding 1 gives the number now stored: 4 becomes 5, and
  // this arming is generation 5.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  ctx->generation_cell->store(generation);
  // Comes after the last step that can return an error, so the previous watcher keeps running
  // until its successor is ready.
  std::unique_ptr<DebouncedWatcher> replaced = std::exchange(slot, std::move(watcher));

  if (auto moves = state.announced_moves.lock()) (*moves)->clear();

  if (auto observed = state.observed.lock()) {
    if (vault) {
      // Built while the new watch is already running, so a file that changes during the build also
      // raises an event.
      ObservedFiles map = build_observed_files(vault->id, generation, vault->root);
      log::debug(kObservedTarget, "observed-files map built at arm",
                 {{"files", map.by_path.size()}, {"generation", generation}});
      **observed = std::move(map);
    } else {
      observed->operator*().reset();
    }
  }

  // The same vault at the same root carries its episode over to the new watcher. The answer is
  // kept in a flag so that the episode's lock is released before enter_degraded_episode runs, and
  // that call comes after the reset of degraded_vault, which would otherwise wipe what it records.
  bool episode_continues = false;
  if (vault) {
    if (auto episode = state.episode.lock()) {
      const auto& current = **episode;
      episode_continues = current && current->vault_id == vault->id && same_root(current->root, vault->root);
    }
  }

  if (auto degraded = state.degraded_vault.lock()) degraded->operator*().reset();

  if (episode_continues) enter_degraded_episode(app, state, vault->id, vault->root);
  return replaced;
}

void arm_watch_at_startup(AppHandle& app, const fs::path& config_path) {
  // Armed without a vault, so only the config folder and the inbox are covered until a vault is
  // armed. A failure is logged and startup goes on.
  if (auto armed = arm_vault_watch(app, std::nullopt, config_path); !armed) {
    log::error(kTarget, "the file watcher could not be armed; starting without it",
               {{"error", armed.error().message()}});
  }
}

// ---- Default handler and construction ----------------------------------------------------------

void handle_batch_degraded_only(const WatchHandlerContext& ctx, const WatchBatch& batch) {
  if (ctx.app == nullptr) return;
  // Events may be missing when the batch holds errors, or when one event has rescan set, as the
  // decoder does on a queue overflow. A batch of ordinary changes has no effect here.
  bool lost = std::holds_alternative<std::vector<WatchError>>(batch);
  if (!lost) {
    const auto& events = std::get<std::vector<WatchEvent>>(batch);
    lost = std::any_of(events.begin(), events.end(), [](const WatchEvent& e) { return e.rescan; });
  }
  if (lost) enter_degraded_episode(*ctx.app, ctx.vault_id, ctx.vault_root);
}

void connect_vault_services(AppHandle& app, vaults::VaultServices& services,
                            const std::shared_ptr<WatchState>& state) {
  AppHandle* handle = &app;  // the application outlives the states it holds
  services.arm_vault_watch = [handle](const std::optional<std::pair<std::string, fs::path>>& vault,
                                      const fs::path& config_path) -> Result<void> {
    std::optional<WatchedVault> watched;
    if (vault) watched = WatchedVault{vault->first, vault->second};
    return arm_vault_watch(*handle, watched, config_path);
  };
  // Held weakly, so the services do not keep the watch state alive. Once it is gone, both rename
  // callbacks do nothing.
  std::weak_ptr<WatchState> weak = state;
  services.expect_folder_rename = [weak](std::string_view vault_id, std::string_view from, std::string_view to,
                                         std::uint64_t dev, std::uint64_t ino) {
    if (auto s = weak.lock()) {
      record_announced_move(*s, AnnouncedMove{std::string(vault_id), std::string(from), std::string(to), dev, ino});
    }
  };
  services.drop_expected_folder_rename = [weak](std::string_view vault_id, std::string_view from) {
    if (auto s = weak.lock()) withdraw_move(*s, vault_id, from);
  };
}

void shutdown_watch(AppHandle& app) {
  // Without a registered state there is nothing to stop, and the call returns.
  if (auto state = app.states().get<WatchState>()) state->shutdown();
}

std::shared_ptr<WatchState> make_watch_state(const Env& env) {
  WatchOptions options;
  // The environment is copied into the callback, and the inbox path is worked out anew at each
  // arming rather than once here.
  options.inbox_dir = [env]() { return watched_inbox_dir(env); };
  auto state = std::make_shared<WatchState>(std::move(options));
  state->set_batch_handler(&on_watch_batch);
  return state;
}

}  // namespace tovel::watch
