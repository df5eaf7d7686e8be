/*
 * Carries utterances from a live session to its decoder thread and the outcome back.
 * `send_utterance` counts the audio, marks the utterance as in flight and queues it; the decoder
 * side receives it, adds segments and reports it done, while `await` blocks for the end. The
 * outcome leaves Running once and never changes again, which is what makes late failures and
 * segments harmless. Reports are made with the state's mutex held, so a `LiveReports`
 * implementation must not call back into the same `DecoderState`.
 */
#include "features/voice/transcribe/decoder_state.hpp"

#include <algorithm>

namespace tovel::voice {

VoiceReasonSpec engine_failed(std::string detail) {
  return VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::EngineFailed, std::move(detail));
}

bool UtteranceChannel::send(Utterance utterance) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(utterance));
  ready_.notify_one();
  return true;
}

std::optional<Utterance> UtteranceChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // The queue is tested rather than `closed_`, so utterances sent before the close are still
  // handed out and only then does the receiver get nothing.
  if (queue_.empty()) return std::nullopt;
  Utterance out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void UtteranceChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

DecoderState::Outcome DecoderState::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void DecoderState::fail(const VoiceReasonSpec& reason) {
  std::lock_guard lock(mutex_);
  if (outcome_ != Outcome::Running) return;
  outcome_ = Outcome::Failed;
  reason_ = reason;
  // The waiter in `await` cannot go on until this mutex is free, so the failure is reported before
  // `await` returns it.
  changed_.notify_all();
  reports_.failed(reason);
}

void DecoderState::mark_stopped() {
  std::lock_guard lock(mutex_);
  if (outcome_ == Outcome::Running) outcome_ = Outcome::Stopped;
  changed_.notify_all();
}

void DecoderState::mark_done() {
  std::lock_guard lock(mutex_);
  if (outcome_ == Outcome::Running) outcome_ = Outcome::Done;
  changed_.notify_all();
}

void DecoderState::add_segments(const std::vector<TranscriptSegment>& segments) {
  if (segments.empty()) return;
  std::lock_guard lock(mutex_);
  if (outcome_ != Outcome::Running) return;
  segments_.insert(segments_.end(), segments.begin(), segments.end());
  reports_.heard(segments);
}

void DecoderState::utterance_done() {
  std::lock_guard lock(mutex_);
  if (outcome_ != Outcome::Running || queued_ == 0) return;
  if (--queued_ == 0) reports_.busy(false);
}

bool DecoderState::utterance_sent() {
  std::lock_guard lock(mutex_);
  if (outcome_ != Outcome::Running) return false;
  if (queued_++ == 0) reports_.busy(true);
  return true;
}

DecoderState::Finished DecoderState::await(const Clock& clock, std::chrono::steady_clock::time_point deadline,
                                           Backlog& backlog) {
  std::unique_lock lock(mutex_);
  while (outcome_ == Outcome::Running) {
    const auto now = clock.steady_now();
    if (now >= deadline) {
      // Stopped is set although the caller gets a failure, so whatever the decoder still delivers
      // is dropped and no `failed` report follows.
      outcome_ = Outcome::Stopped;
      changed_.notify_all();
      backlog.stop.store(true);
      return Finished{Outcome::Failed, {}, engine_failed("the speech engine did not finish in time")};
    }
    // The clock may be a test's that jumps: wait in short real-time slices and read it again.
    const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(50);
    changed_.wait_for(lock, std::min(deadline - now, slice));
  }
  Finished out{outcome_, {}, reason_};
  if (outcome_ == Outcome::Done) out.segments = std::move(segments_);
  return out;
}

void send_utterance(DecoderState& state, Backlog& backlog, UtteranceChannel& channel, Utterance utterance) {
  if (state.outcome() != DecoderState::Outcome::Running) return;
  // `fetch_add` returns the old total, hence the second addition. With 2,870,000 samples waiting,
  // 10,000 more just fit and 20,000 more give up.
  const std::uint64_t pending = backlog.pending_samples.fetch_add(utterance.samples.size()) + utterance.samples.size();
  if (pending > kLiveBacklogLimitSamples) {
    // Failing first keeps the reason: a decoder that sees `stop` and calls `mark_stopped` finds
    // the outcome already set.
    state.fail(engine_failed("the live transcription fell a minute behind"));
    backlog.stop.store(true);
    channel.close();
    return;
  }
  // Counted before sending, or a fast decoder could report it done while the count is still zero
  // and leave the busy report set.
  if (!state.utterance_sent()) return;
  if (!channel.send(std::move(utterance))) state.fail(engine_failed("the decoder stopped"));
}

}  // namespace tovel::voice
