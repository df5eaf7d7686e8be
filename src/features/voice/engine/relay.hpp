// A channel without a buffer: each send waits until the receiver has taken the message, so the
// decoder never runs ahead of the sink by more than one message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tovel::voice {

template <class T>
class Rendezvous {
 public:
  // Waits until the receiver took the message. False when the channel is closed.
  bool send(T message) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(message);
    const std::uint64_t mine = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [this, mine] { return taken_ >= mine || closed_; });
    return taken_ >= mine;
  }

  // The next message, or nothing once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return out;
  }

  // No more sends; the receiver still gets a message already offered.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace tovel::voice
