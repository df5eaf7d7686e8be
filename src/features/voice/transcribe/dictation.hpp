// Live dictation's utterance cutting: the recording's 48 kHz audio in 100 ms frames, each judged
// speech or not by a cutter, cut into utterances after 700 ms of silence or at 15 s, with at most
// 300 ms of silence kept waiting before speech.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kernel/error/voice_reason.hpp"

namespace tovel::voice {

inline constexpr std::size_t kLiveFrameSamples = 4'800;
inline constexpr std::size_t kLiveSilenceBeforeSpeech = 3;  // frames
inline constexpr std::size_t kLivePauseFrames = 7;
inline constexpr std::size_t kLiveLongestFrames = 150;
inline constexpr std::size_t kLiveCutSearchFrames = 30;
inline constexpr double kLoudnessFloorMin = 32.768;

struct FrameRecord {
  std::uint64_t speech_windows = 0;  // detector windows judged speech (0 for loudness)
  double rms = 0;                    // on the 16-bit scale
  bool speech = false;
  friend bool operator==(const FrameRecord&, const FrameRecord&) = default;
};

struct Utterance {
  std::vector<std::int16_t> samples;  // 48 kHz mono
  std::uint64_t offset = 0;           // samples from the start of the recording
};

// Judges frames and closed utterances.
class UtteranceCutter {
 public:
  virtual ~UtteranceCutter() = default;
  virtual std::expected<FrameRecord, VoiceReasonSpec> classify(std::span<const std::int16_t> frame, double rms) = 0;
  virtual bool keep(std::span<const FrameRecord> records) = 0;
};

// Speech is loudness: three times an adaptive noise floor that rises at most 2 % a frame, falls at once
// to a quieter frame and never drops below 32.768.
class LoudnessCutter final : public UtteranceCutter {
 public:
  std::expected<FrameRecord, VoiceReasonSpec> classify(std::span<const std::int16_t> frame, double rms) override;
  // At least two frames at or above three times the current floor.
  bool keep(std::span<const FrameRecord> records) override;
  double floor() const { return floor_; }

 private:
  double floor_ = kLoudnessFloorMin;
};

double frame_rms(std::span<const std::int16_t> samples);

// The framing and cutting of one live session. Classification failures come back as the reason; the
// framer then takes nothing more.
class UtteranceFramer {
 public:
  explicit UtteranceFramer(std::unique_ptr<UtteranceCutter> cutter) : cutter_(std::move(cutter)) {}

  // The utterances the cutter kept that this block closed, in order.
  std::expected<std::vector<Utterance>, VoiceReasonSpec> push(std::span<const std::int16_t> samples);
  // The end of the recording: the carry as one last shorter frame, then everything left as one
  // utterance (nothing when there was nothing, or the cutter does not keep it).
  std::expected<std::vector<Utterance>, VoiceReasonSpec> finish();

  std::size_t buffered_frames() const { return records_.size(); }
  std::uint64_t frames_consumed() const { return consumed_; }
  UtteranceCutter& cutter() { return *cutter_; }

 private:
  std::expected<void, VoiceReasonSpec> take_frame(std::span<const std::int16_t> frame, std::vector<Utterance>& out);
  void close_utterance(std::size_t frames, std::vector<Utterance>& out);

  std::unique_ptr<UtteranceCutter> cutter_;
  std::vector<std::int16_t> carry_;
  std::vector<std::int16_t> buffer_;
  std::vector<FrameRecord> records_;
  std::uint64_t consumed_ = 0;
};

}  // namespace tovel::voice
