/*
 * Builds a small application around a WatchState and records what its watcher delivers. WatchApp
 * installs a batch handler that copies deliveries into a mutex-guarded BatchLog; a test arms a
 * watch, changes files, then waits on the log or takes a snapshot and searches it with the free
 * functions. Emitted events take another path: they stay in the sink until collect_events moves
 * them to sink_events, where vault_changed_all counts them.
 */
#pragma once
// An application with only what the watcher touches (its state, the active vault, the configuration
// store), a recording event sink, and a log of the batches the watcher delivers.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "features/watch/episode.hpp"
#include "features/watch/managed.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/toml_document.hpp"
#include "support/temp_dir.hpp"

namespace tovel::watch::test {

namespace fs = std::filesystem;

// A batch with its context as it was when recorded. generation is the value read at that moment,
// while cell shares the counter itself, which may have moved on since.
struct DeliveredBatch {
  WatchBatch batch;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> cell;
  std::optional<std::string> vault_id;
  fs::path config_path;

  // Null when the batch holds something other than events. The pointer leads into this object, so
  // it must not outlive it, which matters with the copies snapshot() returns.
  const std::vector<WatchEvent>* events() const { return std::get_if<std::vector<WatchEvent>>(&batch); }
};

class BatchLog {
 public:
  void add(const WatchHandlerContext& ctx, const WatchBatch& batch) {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back({batch, ctx.generation_cell->load(), ctx.generation_cell, ctx.vault_id, ctx.config_path});
    }
    cv_.notify_all();
  }
  // Waits (at most 20 s, a generous bound; the wait ends as soon as the condition holds) until
  // `done` accepts the batches delivered so far.
  bool wait_until(const std::function<bool(const std::vector<DeliveredBatch>&)>& done) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so batches already delivered count. It runs
    // with the mutex held and must not call snapshot() or clear(), which would lock it again. On a
    // timeout the result is the condition's last answer.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(batches_); });
  }
  std::vector<DeliveredBatch> snapshot() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeliveredBatch> batches_;
};

// True when some event of the batch has this kind, detail and exactly these paths.
inline bool has_event(const DeliveredBatch& b, EventKind kind, EventDetail detail, const std::vector<fs::path>& paths) {
  const auto* events = b.events();
  if (!events) return false;
  for (const auto& e : *events) {
    // Order and number of paths count: an event with {a, b} does not match {b, a}.
    if (e.kind == kind && e.detail == detail && e.paths == paths) return true;
  }
  return false;
}

inline bool any_batch_has(const std::vector<DeliveredBatch>& batches, EventKind kind, EventDetail detail,
                          const std::vector<fs::path>& paths) {
  for (const auto& b : batches) {
    if (has_event(b, kind, detail, paths)) return true;
  }
  return false;
}

inline bool any_batch_names(const std::vector<DeliveredBatch>& batches, const fs::path& path) {
  for (const auto& b : batches) {
    if (const auto* events = b.events()) {
      for (const auto& e : *events) {
        for (const auto& p : e.paths) {
          if (p == path) return true;
        }
      }
    }
  }
  return false;
}

class WatchApp {
 public:
  explicit WatchApp(WatchOptions options = {}) {
    fs::create_directories(root / "vault");
    fs::create_directories(root / "data");
    if (!options.inbox_dir) options.inbox_dir = [inbox = inbox()]() -> Result<fs::path> { return inbox; };
    // A timeout of 200 ms is taken as not chosen by the test, and max_wait is then replaced as
    // well, even if the test set it. A timeout of 50 ms, say, leaves both values alone.
    if (options.timings.timeout == std::chrono::milliseconds(200)) {
      // Real deliveries: a long quiet period, so that one test's steps never split across batches on a
      // slow machine. The 200 ms rule itself is tested on the injected clock.
      options.timings.timeout = std::chrono::milliseconds(400);
      options.timings.max_wait = std::chrono::milliseconds(10'000);
    }
    state = std::make_shared<WatchState>(std::move(options));
    state->set_batch_handler([this](const WatchHandlerContext& ctx, const WatchBatch& batch) { log.add(ctx, batch); });
    app = std::make_unique<AppHandle>("test", sink);
    app->states().manage(state);
    app->states().manage(active);
    config = std::make_shared<AppState>(config_path(), toml::Document{}, std::nullopt);
    app->states().manage(config);
  }
  // The application and the state go while log still exists, because the batch handler writes to
  // it through this.
  ~WatchApp() {
    app.reset();
    state.reset();
  }

  fs::path vault_root() const { return root / "vault"; }
  fs::path config_path() const { return root / "config" / "config.toml"; }
  fs::path inbox() const { return root / "data" / "inbox"; }

  // Without an id this arms with no vault and ignores vault_root; with an id alone it watches the
  // fixture's own vault folder.
  Result<void> arm(std::optional<std::string> vault_id = std::nullopt, std::optional<fs::path> vault_root = {}) {
    std::optional<WatchedVault> vault;
    if (vault_id) vault = WatchedVault{*vault_id, vault_root.value_or(this->vault_root())};
    return arm_vault_watch(*app, vault, config_path());
  }
  void set_active(std::optional<std::string> id) { **active->lock() = std::move(id); }
  // Counts only what collect_events has already fetched; events still in the sink are missed.
  std::size_t vault_changed_all(std::string_view vault_id) {
    std::size_t n = 0;
    for (const auto& e : sink_events) {
      if (e.name == "vault://changed" && e.payload["vault_id"] == vault_id &&
          e.payload["scope"]["kind"] == "all") {
        ++n;
      }
    }
    return n;
  }
  void collect_events() {
    auto more = sink->take();
    sink_events.insert(sink_events.end(), more.begin(), more.end());
  }

  // Members are initialised in this order, and root reads tmp, so tmp has to stay above it.
  testing::TempDir tmp{"tovel-watch"};
  const fs::path root = tmp.path();
  BatchLog log;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::vector<testing::RecordedEvent> sink_events;
  std::shared_ptr<vaults::ActiveVaultState> active = std::make_shared<vaults::ActiveVaultState>();
  std::shared_ptr<AppState> config;
  std::shared_ptr<WatchState> state;
  std::unique_ptr<AppHandle> app;
};

}  // namespace tovel::watch::test
