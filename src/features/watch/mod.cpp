#include "features/watch/mod.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "features/vaults/services.hpp"
#include "features/watch/episode.hpp"
#include "kernel/clock.hpp"
#include "kernel/command.hpp"
#include "kernel/fs.hpp"
#include "kernel/log.hpp"
#include "kernel/paths.hpp"
#include "kernel/threads.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::watch";
constexpr std::string_view kObservedTarget = "tovel::watch::observed";

AppError io_other(std::string text) { return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(text))); }

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

// ---- WatchState ----------------------------------------------------------------------------------

WatchState::WatchState(WatchOptions options) : options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
}

WatchState::~WatchState() { shutdown(); }

void WatchState::shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
  join_monitors();
  // The watcher's threads go before the other fields its batches read.
  std::unique_ptr<DebouncedWatcher> last;
  if (auto slot = watcher.lock()) last = std::move(**slot);
  last.reset();
}

void WatchState::set_batch_handler(BatchHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

BatchHandler WatchState::batch_handler() const {
  std::lock_guard lock(handler_mutex_);
  return handler_;
}

bool WatchState::sleep_for(std::chrono::nanoseconds duration) {
  if (stopping()) return false;
  if (options_.sleep) {
    options_.sleep(duration);
  } else {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, duration, [&] { return stopping_.load(); });
  }
  return !stopping();
}

bool WatchState::start_monitor(std::function<void()> body) {
  if (stopping()) return false;
  if (options_.refuse_monitor_thread && options_.refuse_monitor_thread()) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(monitors_mutex_);
  // Threads that ended are joined here so that the list stays short.
  std::erase_if(monitors_, [](Monitor& m) {
    if (!m.done->load()) return false;
    m.thread.join();
    return true;
  });
  try {
    monitors_.push_back(Monitor{std::thread([body = std::move(body), done] {
                                  set_current_thread_name("tovel-watch-episode");
                                  run_guarded("degraded-episode monitor", body);
                                  done->store(true);
                                }),
                                done});
  } catch (const std::system_error&) {
    return false;
  }
  ++monitors_started_;
  return true;
}

void WatchState::set_test_hooks(std::function<bool()> refuse_inotify, std::function<bool()> refuse_monitor_thread) {
  options_.refuse_inotify = std::move(refuse_inotify);
  options_.refuse_monitor_thread = std::move(refuse_monitor_thread);
}

void WatchState::join_monitors() {
  for (;;) {
    std::vector<Monitor> taken;
    {
      std::lock_guard lock(monitors_mutex_);
      taken = std::exchange(monitors_, {});
    }
    if (taken.empty()) return;
    for (auto& m : taken) {
      if (m.thread.joinable() && m.thread.get_id() != std::this_thread::get_id()) m.thread.join();
      else if (m.thread.joinable()) m.thread.detach();
    }
  }
}

// ---- Paths and errors ----------------------------------------------------------------------------

Result<fs::path> capture_inbox_dir(const Env& env) {
  const fs::path root = resolve_data_root(data_root_sources(env), env);
  if (root.empty()) return std::unexpected(io_other("the data root cannot be resolved"));
  return root / "inbox";
}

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
    state->rearm_count.store(0);
  }
  // Dropped outside the slot's lock: its running batch may be waiting for that lock.
  replaced.reset();
  return {};
}

Result<std::unique_ptr<DebouncedWatcher>> start_vault_watch(AppHandle& app, const std::optional<WatchedVault>& vault,
                                                            const fs::path& config_path, WatchState& state,
                                                            std::unique_ptr<DebouncedWatcher>& slot) {
  std::error_code ec;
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
      ctx->inbox = canonical_or_none(*inbox).value_or(*inbox);
    }
  }
  ctx->generation_cell = std::make_shared<std::atomic<std::uint64_t>>(kNoGeneration);

  auto watcher = std::make_unique<DebouncedWatcher>();
  WatchState* owner = &state;
  watcher->debouncer = std::make_unique<Debouncer>(state.shared_clock(), state.options().timings,
                                                   [owner, ctx](const WatchBatch& batch) {
                                                     if (auto handler = owner->batch_handler()) handler(*ctx, batch);
                                                   });
  InotifyHooks hooks{state.options().refuse_inotify};
  Debouncer* debouncer = watcher->debouncer.get();
  auto backend = InotifyWatcher::create([debouncer](WatchOutputs out) { debouncer->push(std::move(out)); },
                                        hooks);
  if (!backend) return std::unexpected(watch_setup_error(backend.error()));
  watcher->backend = std::move(*backend);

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
  if (!watcher->debouncer->start() || !watcher->backend->start()) {
    return std::unexpected(watch_setup_error(WatchError{WatchErrorClass::Generic, 0, "thread start", {}}));
  }

  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  ctx->generation_cell->store(generation);
  std::unique_ptr<DebouncedWatcher> replaced = std::exchange(slot, std::move(watcher));

  if (auto moves = state.announced_moves.lock()) (*moves)->clear();

  if (auto observed = state.observed.lock()) {
    if (vault) {
      ObservedFiles map = build_observed_files(vault->id, generation, vault->root);
      log::debug(kObservedTarget, "observed-files map built at arm",
                 {{"files", map.by_path.size()}, {"generation", generation}});
      **observed = std::move(map);
    } else {
      observed->operator*().reset();
    }
  }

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
  if (auto armed = arm_vault_watch(app, std::nullopt, config_path); !armed) {
    log::error(kTarget, "the file watcher could not be armed; starting without it",
               {{"error", armed.error().message()}});
  }
}

// ---- Announced moves -----------------------------------------------------------------------------

void record_announced_move(WatchState& state, AnnouncedMove move) {
  auto moves = state.announced_moves.lock();
  if (!moves) return;
  std::erase_if(**moves, [&](const AnnouncedMove& m) { return m.vault_id == move.vault_id && m.from == move.from; });
  (*moves)->push_back(std::move(move));
}

void announce_move(WatchState& state, std::string_view vault_id, const fs::path& root, std::string_view from,
                   std::string_view to) {
  auto identity = file_identity_of(root / fs::path(std::string(from)));
  if (!identity) return;
  record_announced_move(state, AnnouncedMove{std::string(vault_id), std::string(from), std::string(to), identity->dev,
                                             identity->ino});
}

void withdraw_move(WatchState& state, std::string_view vault_id, std::string_view from) {
  auto moves = state.announced_moves.lock();
  if (!moves) return;
  std::erase_if(**moves, [&](const AnnouncedMove& m) { return m.vault_id == vault_id && m.from == from; });
}

// ---- Default handler and construction ----------------------------------------------------------

void handle_batch_degraded_only(const WatchHandlerContext& ctx, const WatchBatch& batch) {
  if (ctx.app == nullptr) return;
  bool lost = std::holds_alternative<std::vector<WatchError>>(batch);
  if (!lost) {
    const auto& events = std::get<std::vector<WatchEvent>>(batch);
    lost = std::any_of(events.begin(), events.end(), [](const WatchEvent& e) { return e.rescan; });
  }
  if (lost) enter_degraded_episode(*ctx.app, ctx.vault_id, ctx.vault_root);
}

void connect_vault_services(vaults::VaultServices& services, const std::shared_ptr<WatchState>& state) {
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
  if (auto state = app.states().get<WatchState>()) state->shutdown();
}

std::shared_ptr<WatchState> make_watch_state(const Env& env) {
  WatchOptions options;
  options.inbox_dir = [env]() { return capture_inbox_dir(env); };
  auto state = std::make_shared<WatchState>(std::move(options));
  state->set_batch_handler(&handle_batch_degraded_only);
  return state;
}

}  // namespace tovel::watch
