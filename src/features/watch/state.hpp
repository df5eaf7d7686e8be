#pragma once
// The watcher's managed state: the running watcher and its generation, the
// observed-files map, the moves the vault layer announces, the degraded
// episode and its notice; each field behind its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/watch/debounce.hpp"
#include "features/watch/events.hpp"
#include "features/watch/observed.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {
class AppHandle;
class Clock;
}  // namespace tovel

namespace tovel::watch {

inline constexpr std::uint64_t kNoGeneration = ~std::uint64_t{0};

// The vault an arm watches: its id and root exactly as given.
struct WatchedVault {
  std::string id;
  std::filesystem::path root;
};

// A move the vault layer is about to make, with the source's lstat identity taken before it.
struct AnnouncedMove {
  std::string vault_id;
  std::string from;
  std::string to;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const AnnouncedMove&, const AnnouncedMove&) = default;
};

struct DegradedEpisode {
  std::string vault_id;
  std::filesystem::path root;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point last_error{};
};

// What the batch handler receives with every batch; owned by the watcher.
struct WatchHandlerContext {
  AppHandle* app = nullptr;
  std::filesystem::path config_path;  // the recognised configuration file path
  std::optional<std::string> vault_id;
  std::optional<std::filesystem::path> vault_root;
  std::optional<std::filesystem::path> inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_cell;  // kNoGeneration until the arm succeeds
};

using BatchHandler = std::function<void(const WatchHandlerContext&, const WatchBatch&)>;

class WatchState;
struct BatchServices;

// Starting a watcher (`start_vault_watch`). The episode monitor re-arms through the pointer the last
// arm left in the state, so that arming and episodes, which call each other, stay separate units.
using StartWatchFn = Result<std::unique_ptr<DebouncedWatcher>> (*)(AppHandle& app,
                                                                   const std::optional<WatchedVault>& vault,
                                                                   const std::filesystem::path& config_path,
                                                                   WatchState& state,
                                                                   std::unique_ptr<DebouncedWatcher>& slot);

struct WatchOptions {
  // Monotonic time for the debouncer and the episode monitor; null: the system clock.
  std::shared_ptr<const Clock> clock;
  // The monitor's sleep; empty: a real sleep that ends early when the state shuts down.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The capture inbox folder; empty: there is none.
  std::function<Result<std::filesystem::path>()> inbox_dir;
  DebounceTimings timings;
  // Test hooks: refuse the inotify instance, refuse starting the episode monitor's thread.
  std::function<bool()> refuse_inotify;
  std::function<bool()> refuse_monitor_thread;
};

class WatchState {
 public:
  explicit WatchState(WatchOptions options = {});
  // Stops the episode monitors and the watcher, joining their threads; later arms still work but
  // no monitor starts. Run at exit, while the application's event sink is still there.
  void shutdown();
  ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  PoisonMutex<std::optional<std::string>> degraded_vault;
  PoisonMutex<std::vector<AnnouncedMove>> announced_moves;
  PoisonMutex<std::optional<DegradedEpisode>> episode;
  PoisonMutex<std::optional<ObservedFiles>> observed;
  PoisonMutex<std::unique_ptr<DebouncedWatcher>> watcher;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> rearm_count{0};
  std::atomic<StartWatchFn> start_watch{nullptr};

  const WatchOptions& options() const { return options_; }
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> shared_clock() const { return clock_; }

  void set_batch_handler(BatchHandler handler);
  BatchHandler batch_handler() const;

  // The sync subsystem's slots for the batch handler; null: none filled.
  void set_batch_services(std::shared_ptr<const BatchServices> services);
  std::shared_ptr<const BatchServices> batch_services() const;

  // The monitor's sleep; false once the state is shutting down.
  bool sleep_for(std::chrono::nanoseconds duration);
  bool stopping() const { return stopping_.load(); }

  // Starts a named monitor thread that the state joins when it shuts down; false when it cannot start.
  bool start_monitor(std::function<void()> body);
  // Joins every monitor thread, also those started meanwhile (tests).
  void join_monitors();
  std::size_t monitors_started() const { return monitors_started_.load(); }

  // Replaces the test hooks of the options; call before the state is used from other threads.
  void set_test_hooks(std::function<bool()> refuse_inotify, std::function<bool()> refuse_monitor_thread);

 private:
  struct Monitor {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  WatchOptions options_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex handler_mutex_;
  BatchHandler handler_;
  std::shared_ptr<const BatchServices> batch_services_;
  std::mutex monitors_mutex_;
  std::vector<Monitor> monitors_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> monitors_started_{0};
};

// Equal bytes or equal components.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);
// The same vault, root and generation.
bool same_episode(const DegradedEpisode& a, const DegradedEpisode& b);

// The vault layer's announcement just before it moves a note or folder, and its withdrawal right
// after. `announce_move` reads the source's lstat identity itself (nothing when it cannot).
void announce_move(WatchState& state, std::string_view vault_id, const std::filesystem::path& root,
                   std::string_view from, std::string_view to);
void record_announced_move(WatchState& state, AnnouncedMove move);
void withdraw_move(WatchState& state, std::string_view vault_id, std::string_view from);

}  // namespace tovel::watch
