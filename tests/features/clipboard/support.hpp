// Shared pieces of the clipboard tests: a system clipboard over the in-memory backend, time that
// moves only when a test moves it, and threads a test can join.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <deque>

#include "features/clipboard/memory_backend.hpp"
#include "features/clipboard/secret/expiry.hpp"
#include "features/clipboard/system_clipboard.hpp"

namespace tovel::clipboard::testing {

// A system clipboard whose shared and fresh connections all reach one in-memory board.
inline std::shared_ptr<SystemClipboard> memory_system(const std::shared_ptr<MemoryBackend>& board,
                                                      std::function<void()> serve = {}) {
  auto system = std::make_shared<SystemClipboard>();
  system->connect(std::shared_ptr<ClipboardBackend>(board),
                  [board]() -> Result<std::shared_ptr<ClipboardBackend>> { return board; }, std::move(serve));
  return system;
}

// The secret clipboard's clock and sleep, moved by hand.
class ManualTime {
 public:
  SecretTiming timing() {
    return SecretTiming{&clock_, [this](std::chrono::steady_clock::time_point until) {
                          std::unique_lock lock(mutex_);
                          moved_.wait(lock, [&] { return clock_.steady_now() >= until; });
                        }};
  }
  void advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mutex_);
      clock_.advance(by);
    }
    moved_.notify_all();
  }
  FakeClock& clock() { return clock_; }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  FakeClock clock_;
};

// Starts the secret clipboard's threads as joinable ones, or refuses to start them.
class Threads {
 public:
  ~Threads() { join_all(); }
  ThreadStarter starter() {
    return [this](std::string_view, std::function<void()> body) -> std::optional<IoError> {
      std::lock_guard lock(mutex_);
      if (refuse_) return IoError::with_message(IoErrorKind::Other, "Resource temporarily unavailable (os error 11)");
      threads_.emplace_back(std::move(body));
      return std::nullopt;
    };
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  void join(std::size_t index) {
    std::thread* t = nullptr;
    {
      std::lock_guard lock(mutex_);
      t = &threads_.at(index);
    }
    if (t->joinable()) t->join();
  }
  void join_all() {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = threads_.size();
    }
    for (std::size_t i = 0; i < n; ++i) join(i);
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::thread> threads_;  // a deque keeps each thread in place while others are added
  bool refuse_ = false;
};

}  // namespace tovel::clipboard::testing
