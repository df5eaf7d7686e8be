#pragma once
// A channel that carries one value from the sync thread back to the command waiting for it. The
// sender travels inside the request; the receiver stays with the command. Sending never blocks:
// a value sent after the receiver went away is dropped. A sender dropped without a value closes
// the channel, which the receiver sees as "no answer".

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovel::sync {

namespace detail {
template <class T>
struct OneSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::OneSlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Whether the value reached a receiver that still waits; false when it was dropped. The sender is
  // spent either way.
  bool send(T value) {
    if (!slot_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_gone && !slot_->value) {
        slot_->value.emplace(std::move(value));
        delivered = true;
      }
      slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
    slot_.reset();
    return delivered;
  }
  bool receiver_gone() const {
    if (!slot_) return true;
    std::lock_guard lock(slot_->mutex);
    return slot_->receiver_gone;
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::OneSlot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::OneSlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
  }

  // Blocks, without a time limit, until the value arrives or the sender is dropped without one
  // (none).
  std::optional<T> wait() {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->value.has_value() || slot_->sender_gone; });
    return std::exchange(slot_->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneSlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto slot = std::make_shared<detail::OneSlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace tovel::sync
