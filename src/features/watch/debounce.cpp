/*
 * Queues watcher outputs under a mutex and delivers them from one thread that wakes at every tick.
 * push stamps outputs with the clock, and run asks DebounceCore what is due and calls the handler.
 * The thread owns a share of Shared, so it can outlive the Debouncer.
 */
#include "features/watch/debounce.hpp"

#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::watch {

using SteadyTime = std::chrono::steady_clock::time_point;

// first_ is set only while the queue is empty, but last_ moves with each non-empty output, even a
// repeat. An event is compared with the latest queued one, leaving its time aside.
void DebounceCore::push(WatchOutputs outputs, SteadyTime now) {
  if (outputs.empty()) return;
  if (empty()) first_ = now;
  last_ = now;
  for (auto& error : outputs.errors) errors_.push_back(std::move(error));
  for (auto& event : outputs.events) {
    if (overflowed_) continue;  // the rescan already covers it
    // Repeats of one event (a file written in several chunks) say nothing new.
    if (!events_.empty() && events_.back().kind == event.kind && events_.back().detail == event.detail &&
        events_.back().paths == event.paths && events_.back().rescan == event.rescan) {
      continue;
    }
    events_.push_back(std::move(event));
    // The event past the limit empties the event queue; errors are still kept.
    if (events_.size() > timings_.max_events) {
      events_.clear();
      overflowed_ = true;
    }
  }
}

std::vector<WatchBatch> DebounceCore::take_due(SteadyTime now) {
  if (empty()) return {};
  // With the defaults, outputs at 0 and 150 ms are due at 350 ms; a stream without a 200 ms pause
  // is due 2000 ms after its first output.
  if (now - last_ < timings_.timeout && now - first_ < timings_.max_wait) return {};
  return take_all();
}

std::vector<WatchBatch> DebounceCore::take_all() {
  std::vector<WatchBatch> out;
  if (!errors_.empty()) out.emplace_back(std::exchange(errors_, {}));
  if (overflowed_) {
    WatchEvent rescan;
    rescan.kind = EventKind::Other;
    rescan.detail = EventDetail::Other;
    rescan.rescan = true;
    rescan.time = last_;
    out.emplace_back(std::vector<WatchEvent>{std::move(rescan)});
    overflowed_ = false;
  } else if (!events_.empty()) {
    out.emplace_back(std::exchange(events_, {}));
  }
  return out;
}

struct Debouncer::Shared {
  std::shared_ptr<const Clock> clock;
  DebounceTimings timings;
  Handler handler;
  std::mutex mutex;
  std::condition_variable wake;
  DebounceCore core;
  bool stopping = false;
};

Debouncer::Debouncer(std::shared_ptr<const Clock> clock, DebounceTimings timings, Handler handler)
    : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
  shared_->timings = timings;
  shared_->handler = std::move(handler);
  shared_->core = DebounceCore(timings);
}

// Outputs the thread has not yet taken are dropped, not delivered.
Debouncer::~Debouncer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds its own share of the state and ends after this batch
  } else {
    thread_.join();
  }
}

// No wake-up is sent: the thread finds the outputs at its next tick.
void Debouncer::push(WatchOutputs outputs) {
  std::lock_guard lock(shared_->mutex);
  shared_->core.push(std::move(outputs), shared_->clock->steady_now());
}

// After a failure outputs can still be pushed, but nothing delivers them.
bool Debouncer::start() {
  try {
    thread_ = std::thread([shared = shared_] {
      set_current_thread_name("tovel-watch-deb");
      run(shared);
    });
    return true;
  } catch (const std::system_error& e) {
    log::warn("tovel::watch::debounce", "could not start the watch debouncer", {{"error", e.what()}});
    return false;
  }
}

void Debouncer::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (!shared->stopping) {
    shared->wake.wait_for(lock, shared->timings.tick, [&] { return shared->stopping; });
    if (shared->stopping) break;
    auto batches = shared->core.take_due(shared->clock->steady_now());
    if (batches.empty()) continue;
    // The handler may push outputs or destroy the Debouncer, and both take this mutex.
    lock.unlock();
    for (const auto& batch : batches) {
      run_guarded("watch batch", [&] { shared->handler(batch); });
    }
    lock.lock();
  }
}

}  // namespace tovel::watch
