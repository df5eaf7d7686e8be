/*
 * Turns a stream of audio blocks of varying length into utterances. Samples wait in the carry
 * until a whole frame is there; a cutter then judges the frame, and its samples and record are
 * stored side by side. After each frame the framer drops leading silence, closes an utterance
 * after a pause, or splits one that has grown too long. Closed utterances pass a second test by
 * the cutter before they reach the caller. The consumed frame count grows with whatever leaves the
 * front of the buffer, which keeps offsets tied to the recording's start.
 */
#include "features/voice/transcribe/dictation.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {
constexpr std::string_view kTarget = "tovel::voice::live";
}

double frame_rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::expected<FrameRecord, VoiceReasonSpec> LoudnessCutter::classify(std::span<const std::int16_t>, double rms) {
  FrameRecord out;
  out.rms = rms;
  // The frame is judged against the floor left by earlier frames, before it changes the floor
  // itself. With a floor of 100, an rms of 290 is under 300 and not speech; the floor then becomes
  // 102, so the next frame needs 306.
  out.speech = rms >= 3 * floor_;
  const double risen = floor_ * 1.02;
  // A NaN rms is never speech and only lets the floor rise, so it cannot get into the floor and
  // spoil later comparisons.
  floor_ = std::isnan(rms) ? risen : std::min(risen, rms);
  floor_ = std::max(floor_, kLoudnessFloorMin);
  return out;
}

bool LoudnessCutter::keep(std::span<const FrameRecord> records) {
  // Uses the floor as it stands at closing time, so a frame marked as speech earlier may not count
  // here if the floor has risen since.
  const auto loud = std::count_if(records.begin(), records.end(),
                                  [&](const FrameRecord& r) { return r.rms >= 3 * floor_; });
  return loud >= 2;
}

std::expected<std::vector<Utterance>, VoiceReasonSpec> UtteranceFramer::push(std::span<const std::int16_t> samples) {
  std::vector<Utterance> out;
  carry_.insert(carry_.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  while (carry_.size() - used >= kLiveFrameSamples) {
    auto taken = take_frame(std::span(carry_).subspan(used, kLiveFrameSamples), out);
    used += kLiveFrameSamples;
    if (!taken) {
      carry_.clear();
      return std::unexpected(std::move(taken.error()));
    }
  }
  // Erased once after the loop, because the frames are spans into the carry and it must not move
  // while they are read. A carry of 10,000 samples gives two frames and keeps 400.
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

std::expected<void, VoiceReasonSpec> UtteranceFramer::take_frame(std::span<const std::int16_t> frame,
                                                                 std::vector<Utterance>& out) {
  auto record = cutter_->classify(frame, frame_rms(frame));
  if (!record) return std::unexpected(std::move(record.error()));
  buffer_.insert(buffer_.end(), frame.begin(), frame.end());
  records_.push_back(*record);
  const std::size_t n = records_.size();
  const bool any_speech = std::any_of(records_.begin(), records_.end(), [](const FrameRecord& r) { return r.speech; });
  if (!any_speech) {
    if (n > kLiveSilenceBeforeSpeech) {
      // Samples and records are dropped together and counted as consumed; with four silent frames,
      // one goes and three stay.
      const std::size_t drop = n - kLiveSilenceBeforeSpeech;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop * kLiveFrameSamples));
      records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
      consumed_ += drop;
    }
    return {};
  }
  std::size_t trailing = 0;
  for (auto it = records_.rbegin(); it != records_.rend() && !it->speech; ++it) ++trailing;
  // The pause is tested before the length, and the silent frames that make up the pause stay in
  // the utterance.
  if (trailing >= kLivePauseFrames) {
    close_utterance(n, out);
  } else if (n >= kLiveLongestFrames) {
    // At 150 frames the search covers indexes 120 to 149 and takes the first quietest one. That
    // frame is not part of the closed utterance but opens the next, so no audio is lost at the
    // cut.
    std::size_t quietest = n - kLiveCutSearchFrames;
    for (std::size_t i = quietest + 1; i < n; ++i) {
      if (records_[i].rms < records_[quietest].rms) quietest = i;
    }
    close_utterance(quietest, out);
  }
  return {};
}

void UtteranceFramer::close_utterance(std::size_t frames, std::vector<Utterance>& out) {
  const bool kept = cutter_->keep(std::span(records_).first(frames));
  // The last frame may be short when the recording ends, so closing everything takes the real
  // buffer size; a partial close covers whole frames only.
  const std::size_t samples = frames == records_.size() ? buffer_.size() : frames * kLiveFrameSamples;
  const auto speech_frames = std::count_if(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(frames),
                                           [](const FrameRecord& r) { return r.speech; });
  Utterance u;
  // Must be read before the consumed count moves on; after 20 consumed frames the offset is 96,000
  // samples.
  u.offset = consumed_ * kLiveFrameSamples;
  u.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(samples));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(samples));
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(frames));
  consumed_ += frames;
  log::info(kTarget, "the live cutter closed an utterance",
            {{"offset_ms", u.offset / 48},
             {"length_ms", static_cast<std::uint64_t>(samples / 48)},
             {"speech_frames", static_cast<std::uint64_t>(speech_frames)},
             {"frames", static_cast<std::uint64_t>(frames)},
             {"kept", kept}});
  // An utterance that is not kept has still left the buffer and been counted, so later offsets
  // stay right.
  if (kept) out.push_back(std::move(u));
}

std::expected<std::vector<Utterance>, VoiceReasonSpec> UtteranceFramer::finish() {
  std::vector<Utterance> out;
  if (!carry_.empty()) {
    auto record = cutter_->classify(carry_, frame_rms(carry_));
    if (!record) return std::unexpected(std::move(record.error()));
    buffer_.insert(buffer_.end(), carry_.begin(), carry_.end());
    records_.push_back(*record);
    carry_.clear();
  }
  // No pause or length rule applies here: even frames without speech are closed, and the cutter's
  // keep test decides whether they come out.
  if (!records_.empty()) close_utterance(records_.size(), out);
  return out;
}

}  // namespace tovel::voice
