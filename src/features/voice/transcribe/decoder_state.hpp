// What a live session and its decoder thread share: the decoder's outcome (the first failure wins),
// the segments decoded so far, the utterances in flight, and the backlog watchdog that gives the live
// path up when decoding falls a minute behind the speech.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "features/voice/transcribe/dictation.hpp"
#include "features/voice/transcript/segment.hpp"
#include "kernel/error/voice_reason.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::voice {

// 60 s of 48 kHz audio waiting for the decoder.
inline constexpr std::uint64_t kLiveBacklogLimitSamples = 2'880'000;
inline constexpr std::chrono::seconds kLiveFinishWait{60};

// What the decoder reports while its state's lock is held, so reports arrive in decoding order and
// never after an outcome was set.
class LiveReports {
 public:
  virtual ~LiveReports() = default;
  virtual void heard(const std::vector<TranscriptSegment>& segments) = 0;
  virtual void failed(const VoiceReasonSpec& reason) = 0;
  virtual void busy(bool busy) = 0;
};

// An unbounded channel of utterances; the watchdog is what bounds it.
class UtteranceChannel {
 public:
  bool send(Utterance utterance);  // false once closed
  std::optional<Utterance> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Utterance> queue_;
  bool closed_ = false;
};

struct Backlog {
  std::atomic<std::uint64_t> pending_samples{0};
  std::atomic<bool> stop{false};
};

class DecoderState {
 public:
  enum class Outcome : std::uint8_t { Running, Done, Failed, Stopped };

  explicit DecoderState(LiveReports& reports) : reports_(reports) {}

  Outcome outcome() const;
  // Fails a running decoder with the reason (reported); a later failure is dropped.
  void fail(const VoiceReasonSpec& reason);
  // Running becomes stopped.
  void mark_stopped();
  // Running becomes done (the channel drained).
  void mark_done();
  // Decoded segments of a running decoder: kept and reported as heard.
  void add_segments(const std::vector<TranscriptSegment>& segments);
  // One utterance finished decoding: the busy report clears with the last one in flight.
  void utterance_done();

  // Counts an utterance in flight (the busy report sets with the first one); false unless running.
  bool utterance_sent();

  struct Finished {
    Outcome outcome;
    std::vector<TranscriptSegment> segments;  // Done
    std::optional<VoiceReasonSpec> reason;    // Failed
  };
  // Waits while running, at most until `deadline` on `clock`; past it the decoder is stopped and told to
  // stop, and the result is a failure "the speech engine did not finish in time".
  Finished await(const Clock& clock, std::chrono::steady_clock::time_point deadline, Backlog& backlog);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_ = Outcome::Running;
  std::optional<VoiceReasonSpec> reason_;
  std::vector<TranscriptSegment> segments_;
  std::uint64_t queued_ = 0;
  LiveReports& reports_;
};

VoiceReasonSpec engine_failed(std::string detail);

// Hands a kept utterance to the decoder unless the backlog would pass a minute of audio, which gives the
// live path up instead.
void send_utterance(DecoderState& state, Backlog& backlog, UtteranceChannel& channel, Utterance utterance);

}  // namespace tovel::voice
