#pragma once
// The debouncer: collects watch outputs and hands them to one handler in
// batches, one batch at a time, on a thread of its own.
//
// A batch holds everything since the last delivery and goes out at the first
// tick after the outputs have paused for the timeout, so the remove-and-create
// of an editor's save stays in one batch; a stream that never pauses still goes
// out once the batch's first output is `max_wait` old; past `max_events` queued
// events the batch becomes one rescan-flagged event.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "features/watch/events.hpp"
#include "features/watch/inotify.hpp"

namespace tovel {
class Clock;
}

namespace tovel::watch {

struct DebounceTimings {
  std::chrono::milliseconds timeout{200};
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds max_wait{2000};
  std::size_t max_events = 100'000;
};

// The timing core, driven by the caller's clock readings.
class DebounceCore {
 public:
  explicit DebounceCore(DebounceTimings timings = {}) : timings_(timings) {}

  void push(WatchOutputs outputs, std::chrono::steady_clock::time_point now);
  // The batches due at `now`: the errors (when any) first, then the events.
  std::vector<WatchBatch> take_due(std::chrono::steady_clock::time_point now);
  // Everything queued, due or not.
  std::vector<WatchBatch> take_all();
  bool empty() const { return events_.empty() && errors_.empty() && !overflowed_; }
  std::size_t queued_events() const { return events_.size(); }

 private:
  DebounceTimings timings_;
  std::vector<WatchEvent> events_;
  std::vector<WatchError> errors_;
  bool overflowed_ = false;
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point last_{};
};

// The debouncer's thread ("tovel-watch-deb"): every tick it asks the core for due batches and runs
// the handler on each, outside its lock.
class Debouncer {
 public:
  using Handler = std::function<void(const WatchBatch&)>;

  Debouncer(std::shared_ptr<const Clock> clock, DebounceTimings timings, Handler handler);
  // Stops the thread and joins it; dropped from its own thread (a batch that re-arms the watcher),
  // it lets the thread end after that batch instead of waiting for itself.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void push(WatchOutputs outputs);
  bool start();

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The backend and its debouncer as one watcher: dropping it stops the reader, then the debouncer.
struct DebouncedWatcher {
  std::unique_ptr<Debouncer> debouncer;
  std::unique_ptr<InotifyWatcher> backend;
  ~DebouncedWatcher() {
    backend.reset();
    debouncer.reset();
  }
};

}  // namespace tovel::watch
