// One live session: the recording's audio pushed in, cut into utterances, decoded one by one on the
// thread "voice-whisper" and reported as they come; `finish` waits for the last of them.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "features/voice/transcribe/decoder_state.hpp"
#include "features/voice/transcribe/dictation.hpp"

namespace tovel::voice {

// Decodes one utterance (16 kHz, padded to at least 1.1 s) into segments timed from the recording's
// start; runs on the decoder thread.
class UtteranceDecoder {
 public:
  virtual ~UtteranceDecoder() = default;
  virtual std::expected<std::vector<TranscriptSegment>, VoiceReasonSpec> decode(const std::vector<float>& samples,
                                                                                std::uint64_t offset_ms) = 0;
};

class LiveSession {
 public:
  // Starts the decoder thread; when it cannot start, the session fails at once (every push is dropped
  // and `finish` answers the failure).
  LiveSession(std::unique_ptr<UtteranceCutter> cutter, std::unique_ptr<UtteranceDecoder> decoder,
              LiveReports& reports, const Clock& clock = system_clock());
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  void push(std::span<const std::int16_t> samples);
  // The segments of every utterance, or the failure, or stopped (a cancelled session).
  DecoderState::Finished finish();
  // Stops without waiting for the decoder.
  void abandon();

  const DecoderState& state() const { return *shared_->state; }

 private:
  struct Shared {
    explicit Shared(LiveReports& reports) : state(std::make_unique<DecoderState>(reports)) {}
    std::unique_ptr<DecoderState> state;
    Backlog backlog;
    UtteranceChannel channel;
  };
  void fail_cut(const VoiceReasonSpec& reason);

  UtteranceFramer framer_;
  std::shared_ptr<Shared> shared_;
  const Clock& clock_;
  std::thread decoder_;
};

// The decoder thread's loop: each utterance decimated to 16 kHz, padded, decoded and reported.
void run_live_decoder(DecoderState& state, Backlog& backlog, UtteranceChannel& channel, UtteranceDecoder& decoder);

}  // namespace tovel::voice
