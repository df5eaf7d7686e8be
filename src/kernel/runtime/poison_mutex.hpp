#pragma once
// A mutex that remembers a holder that failed midway.
//
// A guard destroyed while an exception unwinds through it (or one whose holder
// calls `poison()` explicitly) marks the mutex poisoned; every later `lock()`
// then answers `LockPoisoned` and the caller turns that into its own error
// ("config lock poisoned", "file write lock poisoned", ...). Only
// `lock_clearing_poison` clears the poisoned state, for holders that rebuild
// the guarded value: it may be half-changed.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace tovel {

struct LockPoisoned {};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // For a holder that gives up midway without throwing.
    void poison() const { owner_->poisoned_.store(true, std::memory_order_release); }

    // The held lock, for a condition-variable wait on the guarded value.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free. A poisoned mutex is still taken and
  // released, so that waiting holders are served in turn, but answers an error.
  std::expected<Guard, LockPoisoned> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) {
      return std::unexpected(LockPoisoned{});
    }
    return Guard(this, std::move(lock));
  }

  // For a holder that can rebuild the guarded value: blocks until the mutex is
  // free and takes it even when poisoned, clearing the poison; the flag tells
  // whether it was poisoned, so the caller rebuilds before using the value.
  std::pair<Guard, bool> lock_clearing_poison() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool was_poisoned = poisoned_.exchange(false, std::memory_order_acq_rel);
    return {Guard(this, std::move(lock)), was_poisoned};
  }

  // For a holder that may go on with a poisoned value as it is (a queue whose items stay whole):
  // blocks until the mutex is free and takes it, leaving the poison in place.
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A poisonable lock over nothing (the file write lock is one).
struct Nothing {};
using PoisonLock = PoisonMutex<Nothing>;

}  // namespace tovel
