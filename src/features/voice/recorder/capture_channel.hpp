// The capture channel: an unbounded queue from the capture callbacks (any thread) to the recorder
// thread, its only receiver. Once every sender is gone the receiver reads Finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovel::voice {

struct CaptureMessage {
  enum class Kind : std::uint8_t { Samples, Fault, Finish } kind = Kind::Finish;
  std::vector<std::int16_t> samples;  // 48 kHz mono, for Samples
};

namespace detail {
struct CaptureQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<CaptureMessage> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

class CaptureSender {
 public:
  CaptureSender() = default;
  explicit CaptureSender(std::shared_ptr<detail::CaptureQueue> q);
  CaptureSender(const CaptureSender& other);
  CaptureSender(CaptureSender&& other) noexcept : q_(std::move(other.q_)) {}
  CaptureSender& operator=(CaptureSender other) noexcept {
    std::swap(q_, other.q_);
    return *this;
  }
  ~CaptureSender();
  // False when the receiver is gone (the message is dropped).
  bool send(CaptureMessage message) const;
  void reset();

 private:
  std::shared_ptr<detail::CaptureQueue> q_;
};

class CaptureReceiver {
 public:
  explicit CaptureReceiver(std::shared_ptr<detail::CaptureQueue> q) : q_(std::move(q)) {}
  CaptureReceiver(CaptureReceiver&&) noexcept = default;
  CaptureReceiver& operator=(CaptureReceiver&&) noexcept = default;
  ~CaptureReceiver();
  // Waits for the next message; Finish once the queue is empty and no sender is left.
  CaptureMessage receive();

 private:
  std::shared_ptr<detail::CaptureQueue> q_;
};

std::pair<CaptureSender, CaptureReceiver> make_capture_channel();

}  // namespace tovel::voice
