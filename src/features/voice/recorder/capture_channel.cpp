#include "features/voice/recorder/capture_channel.hpp"

namespace tovel::voice {

CaptureSender::CaptureSender(std::shared_ptr<detail::CaptureQueue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
}

CaptureSender::CaptureSender(const CaptureSender& other) : CaptureSender(other.q_) {}

CaptureSender::~CaptureSender() { reset(); }

void CaptureSender::reset() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    --q_->senders;
  }
  q_->cv.notify_all();
  q_.reset();
}

bool CaptureSender::send(CaptureMessage message) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (q_->receiver_gone) return false;
    q_->queue.push_back(std::move(message));
  }
  q_->cv.notify_one();
  return true;
}

CaptureReceiver::~CaptureReceiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  q_->receiver_gone = true;
  q_->queue.clear();
}

CaptureMessage CaptureReceiver::receive() {
  std::unique_lock lock(q_->mutex);
  q_->cv.wait(lock, [&] { return !q_->queue.empty() || q_->senders == 0; });
  if (q_->queue.empty()) return CaptureMessage{};
  CaptureMessage message = std::move(q_->queue.front());
  q_->queue.pop_front();
  return message;
}

std::pair<CaptureSender, CaptureReceiver> make_capture_channel() {
  auto q = std::make_shared<detail::CaptureQueue>();
  return {CaptureSender(q), CaptureReceiver(q)};
}

}  // namespace tovel::voice
