// The updater's shared state: what the check offered, the wake channel of the check thread, the
// download and install progress, and whether the last check failed. Each field has its own lock;
// a reader that needs several takes them in the order offered, install, last_check_failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "features/updates/core/install_state.hpp"
#include "features/updates/core/release_version.hpp"

namespace tovel::updates {

// The check thread's wake channel: a message only shortens the thread's current wait.
class WakeChannel {
 public:
  void send();
  // Waits until a message arrives (taking all pending ones) or `timeout` passes; true when woken.
  bool wait_for(std::chrono::milliseconds timeout);
  // Ends every wait at once and for good (the program is going).
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// A value behind its own plain lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }
  T get() {
    std::lock_guard hold(mutex_);
    return value_;
  }
  // Stores `value`; answers the value it replaced.
  T exchange(T value) {
    std::lock_guard hold(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

struct UpdatesState {
  explicit UpdatesState(std::filesystem::path record_path) : record_path(std::move(record_path)) {}

  const std::filesystem::path record_path;       // "update-check-day" in the state folder
  Locked<std::optional<ReleaseVersion>> offered;  // the version the last fetched manifest named
  Locked<std::shared_ptr<WakeChannel>> wake;      // absent until the checks start
  Locked<InstallState> install;                  // the download and install of the offered release
  Locked<bool> last_check_failed;
};

}  // namespace tovel::updates

#include "kernel/command/command.hpp"
TOVEL_MANAGED_STATE(tovel::updates::UpdatesState);
