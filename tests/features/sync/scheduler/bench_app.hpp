#pragma once
// A sync thread over a bare application: a real scheduler and thread, a fake clock whose timed
// wait only ends on a notification or when the test moves the clock, a recording event sink, and
// request and round hooks that record what ran and can be held open on a gate.

#include <chrono>
#include <map>
#include <span>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "kernel/command/command.hpp"
#include "support/gate.hpp"

namespace tovel::sync::test {

class FakeSyncClock final : public SyncClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + offset_;
  }
  void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                std::chrono::nanoseconds) const override {
    {
      std::lock_guard own(mutex_);
      waiter_mutex_ = lock.mutex();
      waiter_wake_ = &wake;
      ++waits_;
    }
    waited_.notify_all();
    wake.wait(lock);
  }
  // Moves the clock under the waiter's lock, so a waiter between its reading of the clock and its
  // wait cannot miss the move, then wakes it.
  void advance(std::chrono::nanoseconds by) {
    std::mutex* waiter = nullptr;
    std::condition_variable* wake = nullptr;
    {
      std::lock_guard own(mutex_);
      waiter = waiter_mutex_;
      wake = waiter_wake_;
    }
    if (waiter) {
      std::lock_guard held(*waiter);
      std::lock_guard own(mutex_);
      offset_ += by;
    } else {
      std::lock_guard own(mutex_);
      offset_ += by;
    }
    if (wake) wake->notify_all();
  }
  // Blocks until the thread has gone idle `count` times in all.
  void wait_for_idle(std::size_t count) const {
    std::unique_lock own(mutex_);
    waited_.wait(own, [&] { return waits_ >= count; });
  }
  std::size_t idle_count() const {
    std::lock_guard own(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable waited_;
  mutable std::mutex* waiter_mutex_ = nullptr;
  mutable std::condition_variable* waiter_wake_ = nullptr;
  mutable std::size_t waits_ = 0;
  std::chrono::nanoseconds offset_{0};
};

using tovel::testing::Gate;

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The desktop keyring in memory.
class MemoryKeyring final : public KeyringStore {
 public:
  Result<std::optional<SecretBytes>> read(std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(account));
    if (it == entries_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(std::span<const std::uint8_t>(it->second)));
  }
  Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(account)] = std::vector<std::uint8_t>(secret.begin(), secret.end());
    return {};
  }
  Result<void> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(account));
    return {};
  }
  bool holds(std::string_view account) {
    std::lock_guard lock(mutex_);
    return entries_.contains(std::string(account));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> entries_;
};

// A request's arguments in these tests: a name to record.
struct Named final : RequestArguments {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct BenchApp {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  AppHandle app{"0.0.0-test", events};
  std::shared_ptr<SharedRelayClient> relay = std::make_shared<SharedRelayClient>(RelayClient());
  std::shared_ptr<SyncScheduler> scheduler = std::make_shared<SyncScheduler>(relay);
  FakeSyncClock clock;
  Journal journal;

  BenchApp() = default;
  ~BenchApp() { stop_sync_thread(app); }

  // A request hook that records "<tag> <name>" and answers the name.
  RequestHandler recording_requests() {
    return [this](AppHandle&, SyncScheduler&, SyncRequest request) {
      const auto* named = dynamic_cast<const Named*>(request.arguments.get());
      const std::string name = named ? named->name : "";
      journal.add("request " + std::to_string(request.tag) + " " + name);
      request.reply.send(Json(name));
    };
  }

  // Queues a request and keeps its receiver.
  SyncReplyReceiver send(std::uint8_t tag, std::string name) {
    auto [sender, receiver] = make_reply_channel<SyncAnswer>();
    scheduler->send_request(
        SyncRequest{.tag = tag, .arguments = std::make_unique<Named>(std::move(name)), .reply = std::move(sender)});
    return std::move(receiver);
  }

  void start(SyncThreadHooks hooks) { start_sync_thread(app, scheduler, clock, std::move(hooks)); }

  SchedulerState snapshot_sets() {
    auto guard = scheduler->queue_lock().lock_ignoring_poison();
    SchedulerState copy;
    copy.active_vault = guard->active_vault;
    copy.in_flight = guard->in_flight;
    copy.pending = guard->pending;
    copy.requested = guard->requested;
    copy.not_ready = guard->not_ready;
    copy.parked = guard->parked;
    return copy;
  }
};

}  // namespace tovel::sync::test
