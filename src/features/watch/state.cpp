/*
 * Runs the threads and shared slots behind the file watcher. Episode monitors are started, put to
 * sleep and joined here, and shutdown wakes them before it takes the watcher down. Handler and
 * services share one mutex and are handed out as copies, so a batch runs without holding it. The
 * functions at the end keep the list of announced moves.
 */
#include "features/watch/state.hpp"

#include <algorithm>

#include "kernel/runtime/threads.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

// ---- WatchState ----------------------------------------------------------------------------------

WatchState::WatchState(WatchOptions options) : options_(std::move(options)) {
  // The system clock is not owned here, hence the deleter that does nothing.
  clock_ = options_.clock ? options_.clock : std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
}

// Shutting down again after an explicit `shutdown` finds no monitors and no watcher left, so it
// does no harm.
WatchState::~WatchState() { shutdown(); }

void WatchState::shutdown() {
  {
    // Set under the mutex the sleeper waits with; otherwise the notification could fall between
    // its check of the flag and its wait, and be lost.
    std::lock_guard lock(stop_mutex_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
  // Monitors go first because they can arm the watcher again, which would refill the slot emptied
  // below.
  join_monitors();
  // The watcher's threads go before the other fields its batches read.
  std::unique_ptr<DebouncedWatcher> last;
  // The watcher is moved out under the lock but destroyed after its release, since one of its
  // batches may be waiting for this same lock.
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

void WatchState::set_batch_services(std::shared_ptr<const BatchServices> services) {
  std::lock_guard lock(handler_mutex_);
  batch_services_ = std::move(services);
}

std::shared_ptr<const BatchServices> WatchState::batch_services() const {
  std::lock_guard lock(handler_mutex_);
  return batch_services_;
}

// An injected sleep runs its full course; the real one ends as soon as `stopping_` is set. The
// answer is taken after the sleep in both cases.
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
    // `done` is the thread's last store, so this join hardly waits. It must come before the erase,
    // because destroying or overwriting a joinable `std::thread` ends the program.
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

// Takes the list under the lock and joins without it, so that a monitor may itself call
// `start_monitor` meanwhile. The loop repeats until a round finds the list empty.
void WatchState::join_monitors() {
  for (;;) {
    std::vector<Monitor> taken;
    {
      std::lock_guard lock(monitors_mutex_);
      taken = std::exchange(monitors_, {});
    }
    if (taken.empty()) return;
    for (auto& m : taken) {
      // A thread cannot join itself, so a monitor that gets here on its own thread is detached
      // instead.
      if (m.thread.joinable() && m.thread.get_id() != std::this_thread::get_id()) m.thread.join();
      else if (m.thread.joinable()) m.thread.detach();
    }
  }
}

// Compares text only and never asks the disk: /a//b equals /a/b, while /a/b/ differs because its
// trailing slash adds an empty component.
bool same_root(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// `last_error` is left out on purpose of identity: a later error does not make it another episode.
bool same_episode(const DegradedEpisode& a, const DegradedEpisode& b) {
  return a.vault_id == b.vault_id && same_root(a.root, b.root) && a.generation == b.generation;
}

// ---- Announced moves -----------------------------------------------------------------------------

void record_announced_move(WatchState& state, AnnouncedMove move) {
  auto moves = state.announced_moves.lock();
  if (!moves) return;
  // At most one move per vault and source is kept; a newer announcement replaces the older one.
  std::erase_if(**moves, [&](const AnnouncedMove& m) { return m.vault_id == move.vault_id && m.from == move.from; });
  (*moves)->push_back(std::move(move));
}

void announce_move(WatchState& state, std::string_view vault_id, const fs::path& root, std::string_view from,
                   std::string_view to) {
  // The identity has to be read before the move, while the source is still at its old path.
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

}  // namespace tovel::watch
